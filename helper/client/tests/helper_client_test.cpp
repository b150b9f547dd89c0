// The client against a small daemon stand-in on a real Unix socket in a
// temporary directory: the stand-in reads real frames and answers whatever each
// case scripts, so every path of the client meets real socket behaviour.
#include "helper/client/helper_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "helper/protocol/constants.h"
#include "helper/protocol/frame.h"
#include "helper/protocol/messages.h"

namespace qv::helper {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Accepts connections one after the other and hands every frame to `answer`,
// which may write anything to the connection (or nothing) and may close it by
// returning false.
class StandIn {
 public:
  using Answer = std::function<bool(int fd, uint64_t id, const std::string& body)>;

  explicit StandIn(Answer answer) : answer_(std::move(answer)) {
    char pattern[] = "/tmp/qv-client-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/helper.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    std::filesystem::remove_all(dir_);
  }

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  int accepted() const { return accepted_; }
  int frames() const { return frames_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      FrameDecoder decoder;
      std::vector<uint8_t> buffer(65536);
      bool open = true;
      while (open && !stop_) {
        pollfd c{fd, POLLIN, 0};
        if (::poll(&c, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        std::span<const uint8_t> input(buffer.data(), static_cast<std::size_t>(n));
        while (open && !input.empty()) {
          std::size_t used = 0;
          auto event = decoder.feed(input, used);
          input = input.subspan(used);
          if (event != FrameDecoder::Event::Frame) break;
          ++frames_;
          open = answer_(fd, decoder.id(), decoder.body());
        }
      }
      ::close(fd);
    }
  }

  Answer answer_;
  std::string dir_, path_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> frames_{0};
};

HelperClientOptions options_for(const StandIn& daemon) {
  HelperClientOptions options;
  options.socket_path = daemon.path();
  options.daemon_uid = ::geteuid();
  options.short_timeout = 5s;
  options.long_timeout = 10s;
  return options;
}

json error_of(std::string_view text) { return json{{"ok", false}, {"error", text}}; }

// Echoes the request with "echo" set, so a reply names the request it answers.
bool echo(int fd, uint64_t id, const std::string& body) {
  json reply = {{"ok", true}, {"echo", json::parse(body)}};
  return write_all(fd, encode_frame(id, reply.dump()));
}

TEST(HelperClient, RepliesComeBackOnOneReusedConnection) {
  StandIn daemon(echo);
  HelperClient client(options_for(daemon));
  for (int i = 0; i < 3; ++i) {
    json reply = client.call({{"action", "status"}, {"n", i}});
    EXPECT_EQ(reply["echo"], (json{{"action", "status"}, {"n", i}}));
  }
  EXPECT_EQ(daemon.accepted(), 1);
}

TEST(HelperClient, OutOfOrderRepliesReachTheirOwnCallers) {
  std::vector<std::pair<uint64_t, std::string>> held;
  StandIn daemon([&](int fd, uint64_t id, const std::string& body) {
    held.emplace_back(id, body);
    if (held.size() == 3) {
      for (auto it = held.rbegin(); it != held.rend(); ++it) echo(fd, it->first, it->second);
    }
    return true;
  });
  HelperClient client(options_for(daemon));
  std::vector<std::future<json>> replies;
  std::vector<std::promise<json>> promises(3);
  for (int i = 0; i < 3; ++i) {
    replies.push_back(promises[i].get_future());
    client.send({{"action", "stop"}, {"n", i}}, [&promises, i](json r) { promises[i].set_value(std::move(r)); });
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(replies[i].get()["echo"]["n"], i);
}

TEST(HelperClient, TimeOutAnswersOnceAndTheConnectionCarriesOn) {
  // "status" goes unanswered; a late answer to it must be dropped.
  std::atomic<uint64_t> silent_id{0};
  StandIn daemon([&](int fd, uint64_t id, const std::string& body) {
    if (json::parse(body)["action"] == "status" && silent_id == 0) {
      silent_id = id;
      return true;
    }
    if (silent_id != 0) write_all(fd, encode_frame(silent_id, R"({"late":true})"));
    return echo(fd, id, body);
  });
  HelperClientOptions options = options_for(daemon);
  options.short_timeout = 200ms;
  HelperClient client(options);
  std::atomic<int> answers{0};
  std::promise<json> first;
  client.send({{"action", "status"}}, [&](json r) {
    if (++answers == 1) first.set_value(std::move(r));
  });
  EXPECT_EQ(first.get_future().get(), error_of("VPN 操作尚未确认，请重试"));
  // An action with the long time-out, so a slow machine cannot time it out too.
  json next = client.call({{"action", "stop"}});
  EXPECT_EQ(next["echo"]["action"], "stop");
  EXPECT_EQ(answers.load(), 1);
  EXPECT_EQ(daemon.accepted(), 1);
}

TEST(HelperClient, LongActionsWaitLongerThanStatus) {
  // Answered after the short time-out but well inside the long one.
  StandIn daemon([&](int fd, uint64_t id, const std::string& body) {
    std::this_thread::sleep_for(1s);
    return echo(fd, id, body);
  });
  HelperClientOptions options = options_for(daemon);
  options.short_timeout = 200ms;
  options.long_timeout = 30s;
  HelperClient client(options);
  EXPECT_EQ(client.call({{"action", "start"}})["echo"]["action"], "start");
  EXPECT_EQ(client.call({{"action", "ping"}}), error_of("VPN 操作尚未确认，请重试"));
}

TEST(HelperClient, UnreadableRepliesAnswerUnavailable) {
  const std::string oversized = "{\"a\":\"" + std::string(kMaxMessageBytes, 'x') + "\"}";
  const std::vector<std::string> bodies = {"[]", "not json", "\"text\"", "{\"a\":\"\xFF\"}", "", oversized};
  std::size_t next = 0;
  StandIn daemon([&](int fd, uint64_t id, const std::string&) {
    return write_all(fd, encode_frame(id, bodies[next++]));
  });
  HelperClient client(options_for(daemon));
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(client.call({{"action", "stop"}}), error_of("VPN 服务暂不可用，请重新连接")) << i;
  }
  EXPECT_EQ(daemon.accepted(), 1);  // a bad reply is not a broken stream
}

TEST(HelperClient, ErrorDropsTheConnectionAndTheNextSendReconnects) {
  std::atomic<int> seen{0};
  StandIn daemon([&](int fd, uint64_t id, const std::string& body) {
    if (++seen == 1) return false;  // hang up on the first request
    return echo(fd, id, body);
  });
  HelperClient client(options_for(daemon));
  EXPECT_EQ(client.call({{"action", "stop"}}), error_of("VPN 服务暂不可用，请重新连接"));
  EXPECT_EQ(client.call({{"action", "status"}})["echo"]["action"], "status");
  EXPECT_EQ(daemon.accepted(), 2);
}

TEST(HelperClient, RequestSizeLimitIsCheckedBeforeSending) {
  StandIn daemon([](int fd, uint64_t id, const std::string& body) {
    return write_all(fd, encode_frame(id, json{{"size", body.size()}}.dump()));
  });
  HelperClient client(options_for(daemon));
  const std::size_t overhead = json{{"action", "start"}, {"pad", ""}}.dump().size();
  json exact = {{"action", "start"}, {"pad", std::string(kMaxMessageBytes - overhead, 'p')}};
  ASSERT_EQ(exact.dump().size(), kMaxMessageBytes);
  json over = {{"action", "start"}, {"pad", std::string(kMaxMessageBytes - overhead + 1, 'p')}};
  EXPECT_EQ(client.call(over), error_of("VPN 请求过大"));
  EXPECT_EQ(client.call({{"action", std::string("\xFF")}}), error_of("VPN 请求过大"));
  EXPECT_EQ(daemon.frames(), 0);
  EXPECT_EQ(client.call(exact), (json{{"size", kMaxMessageBytes}}));
}

TEST(HelperClient, DaemonIdentityIsChecked) {
  struct Case {
    const char* name;
    std::function<void(StandIn&, HelperClientOptions&)> arrange;
    json expected;
  };
  const Case cases[] = {
      {"daemon runs as another user", [](StandIn&, HelperClientOptions& o) { o.daemon_uid = ::geteuid() + 1; },
       error_of("VPN 服务身份校验失败")},
      {"directory writable by others", [](StandIn& d, HelperClientOptions&) { ::chmod(d.dir().c_str(), 0757); },
       error_of("VPN 服务身份校验失败")},
      {"directory writable by its group", [](StandIn& d, HelperClientOptions&) { ::chmod(d.dir().c_str(), 0775); },
       error_of("VPN 服务身份校验失败")},
      {"no daemon listening", [](StandIn&, HelperClientOptions& o) { o.socket_path += ".absent"; },
       error_of("VPN 服务暂不可用，请重新连接")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn daemon(echo);
    HelperClientOptions options = options_for(daemon);
    c.arrange(daemon, options);
    HelperClient client(options);
    EXPECT_EQ(client.call({{"action", "ping"}}), c.expected);
    EXPECT_EQ(daemon.frames(), 0);
  }
}

TEST(HelperClient, ClosingAnswersWhatIsStillWaiting) {
  StandIn daemon([](int, uint64_t, const std::string&) { return true; });  // never answers
  std::promise<json> answer;
  {
    HelperClient client(options_for(daemon));
    client.send({{"action", "start"}}, [&](json r) { answer.set_value(std::move(r)); });
  }
  EXPECT_EQ(answer.get_future().get(), error_of("VPN 服务暂不可用，请重新连接"));
}

}  // namespace
}  // namespace qv::helper
