// The socket server, peer checks, configuration and listener in one process:
// the test process is both the daemon (on its own loop thread) and the client
// (the application's client library), over a real Unix socket.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "helper/client/helper_client.h"
#include "helper/protocol/constants.h"
#include "helper/protocol/frame.h"
#include "helper/protocol/send_all.h"
#include "helper/service/daemon_config.h"
#include "helper/service/listener.h"
#include "helper/service/peer_identity.h"
#include "helper/service/service_server.h"
#include "helper/service/tests/scripted_handler.h"

namespace qv::helper {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/qv-service-XXXXXX";
    path = ::mkdtemp(pattern);
    ::chmod(path.c_str(), 0755);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& text, unsigned mode = 0644) const {
    std::ofstream(path + "/" + name) << text;
    ::chmod((path + "/" + name).c_str(), mode);
    return path + "/" + name;
  }
};

std::string self_executable() { return fs::read_symlink("/proc/self/exe").string(); }

TEST(PeerIdentity, UidMinComesFromLoginDefs) {
  TempDir dir;
  struct Case {
    const char* text;
    uint32_t expected;
  };
  const Case cases[] = {
      {"UID_MIN 1000\n", 1000},        {"# UID_MIN 5\nUID_MIN\t\t 2000\n", 2000},
      {"UID_MIN 0\n", 1000},           {"UID_MIN lots\n", 1000},
      {"UID_MAX 60000\n", 1000},       {"UID_MIN 500 trailing\n", 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uid_min_from_login_defs(dir.write("login.defs", c.text)), c.expected) << c.text;
  }
  EXPECT_EQ(uid_min_from_login_defs(dir.path + "/absent"), 1000u);
}

TEST(PeerIdentity, NormalUsersLieBetweenUidMinAndUidMax) {
  TempDir dir;
  struct Case {
    const char* text;
    uint32_t min, max;
  };
  const Case cases[] = {
      {"", 1000, 60000},
      {"UID_MIN 1000\nUID_MAX 60000\n", 1000, 60000},
      {"UID_MAX\t 29999\n", 1000, 29999},
      {"UID_MAX 0\n", 1000, 60000},
      {"UID_MAX many\n", 1000, 60000},
      {"# UID_MAX 5\nUID_MIN 500\n", 500, 60000},
  };
  for (const auto& c : cases) {
    const UidRange range = uid_range_from_login_defs(dir.write("login.defs", c.text));
    EXPECT_EQ(range.min, c.min) << c.text;
    EXPECT_EQ(range.max, c.max) << c.text;
  }
  const UidRange range;
  for (uint32_t refused : {0u, 999u, 60001u, 65534u, 4294967295u}) EXPECT_FALSE(range.contains(refused)) << refused;
  for (uint32_t admitted : {1000u, 60000u}) EXPECT_TRUE(range.contains(admitted)) << admitted;
}

TEST(PeerIdentity, ExecutableMustBeTheConfiguredFile) {
  TempDir dir;
  const std::string self = self_executable();
  const std::string copy = dir.path + "/copy";
  fs::copy_file(self, copy);
  fs::create_symlink(self, dir.path + "/link");
  EXPECT_TRUE(is_allowed_executable("/proc/self/exe", self, ::geteuid()));
  EXPECT_FALSE(is_allowed_executable("/proc/self/exe", copy, ::geteuid()));
  EXPECT_FALSE(is_allowed_executable("/proc/self/exe", dir.path + "/link", ::geteuid()));
  EXPECT_FALSE(is_allowed_executable("/proc/self/exe", "", ::geteuid()));
}

TEST(DaemonConfig, ReadsTheApplicationAndRefusesTheRest) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* application;  // nullptr: refused
  };
  const Case cases[] = {
      {"application = /opt/quorvelin/quorvelin\n", "/opt/quorvelin/quorvelin"},
      {"# comment\n\n  application=/a/b  \r\n", "/a/b"},
      {"", nullptr},
      {"application = relative/path\n", nullptr},
      {"application /a\n", nullptr},
      {"application = /a\nsocket = /b\n", nullptr},
      {"application = /a\nresolv_conf = etc/resolv.conf\n", nullptr},
      {"application = /a\nruntime_directory =\n", nullptr},
      {"application = /a\nstate_root = var\n", nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    auto config = load_daemon_config(dir.write("helper.conf", c.text), error, /*require_root_owner=*/false);
    if (c.application) {
      ASSERT_TRUE(config) << c.text << error;
      EXPECT_EQ(config->application, c.application);
    } else {
      EXPECT_FALSE(config) << c.text;
      EXPECT_FALSE(error.empty());
    }
  }
  std::string error;
  auto full = load_daemon_config(
      dir.write("full.conf",
                "application = /a\nresolv_conf = /r\nresolver_bus = unix:path=/b\nruntime_directory = /run/x\n"
                "state_root = /s\n"),
      error, false);
  ASSERT_TRUE(full) << error;
  EXPECT_EQ(full->resolv_conf, "/r");
  EXPECT_EQ(full->resolver_bus, "unix:path=/b");
  EXPECT_EQ(full->runtime_directory, "/run/x");
  EXPECT_EQ(full->state_root, "/s");
  auto defaults = load_daemon_config(dir.write("min.conf", "application = /a\n"), error, false);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->resolv_conf, "/etc/resolv.conf");
  EXPECT_EQ(defaults->resolver_bus, "");
  EXPECT_EQ(defaults->runtime_directory, "/run/quorvelin");
  EXPECT_EQ(defaults->state_root, "");
  EXPECT_FALSE(load_daemon_config(dir.path + "/absent", error, false));
  EXPECT_FALSE(load_daemon_config(dir.path, error, false));  // a directory
  fs::create_symlink(dir.path + "/helper.conf", dir.path + "/link.conf");
  EXPECT_FALSE(load_daemon_config(dir.path + "/link.conf", error, false));
  if (::geteuid() == 0) {
    EXPECT_TRUE(load_daemon_config(dir.write("ok.conf", "application = /a\n", 0644), error));
    EXPECT_FALSE(load_daemon_config(dir.write("open.conf", "application = /a\n", 0664), error));
  }
}

TEST(Listener, BindsOnlyInADirectoryNobodyElseCanChange) {
  TempDir dir;
  std::string error;
  int fd = bind_listener(dir.path + "/run/helper.sock", error);
  ASSERT_GE(fd, 0) << error;
  struct stat info {};
  ASSERT_EQ(::stat((dir.path + "/run/helper.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat((dir.path + "/run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ::close(fd);
  // A stale socket is replaced.
  fd = bind_listener(dir.path + "/run/helper.sock", error);
  EXPECT_GE(fd, 0) << error;
  ::close(fd);

  dir.write("run/not-a-socket", "x");
  EXPECT_EQ(bind_listener(dir.path + "/run/not-a-socket", error), -1);
  ::chmod((dir.path + "/run").c_str(), 0777);
  EXPECT_EQ(bind_listener(dir.path + "/run/helper.sock", error), -1);
  fs::create_directory(dir.path + "/real");
  fs::create_directory_symlink(dir.path + "/real", dir.path + "/linked");
  EXPECT_EQ(bind_listener(dir.path + "/linked/helper.sock", error), -1);
  EXPECT_EQ(bind_listener("relative.sock", error), -1);
}

TEST(Listener, NotActivatedWithoutVariablesForThisProcess) {
  std::string error;
  ::setenv("LISTEN_PID", std::to_string(::getpid() + 1).c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  EXPECT_FALSE(activated_listener(error));
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDS", "2", 1);
  EXPECT_FALSE(activated_listener(error));
  EXPECT_FALSE(error.empty());
}

// A server on its own loop thread with the scripted handler; the client is the
// application's library in this same process, so the peer is this executable.
class InProcessService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    int fd = bind_listener(dir_.path + "/run/helper.sock", error);
    ASSERT_GE(fd, 0) << error;
    ServiceServerOptions options;
    options.idle_limit = idle_limit_;
    options.application = application_;
    options.uid_min = ::geteuid() == 0 ? 0 : ::geteuid();
    options.uid_max = std::max<uint32_t>(options.uid_max, ::geteuid());
    server_ = std::make_unique<ServiceServer>(io_, fd, options, handler_);
    server_->start();
    loop_ = std::thread([this] {
      auto guard = boost::asio::make_work_guard(io_);
      io_.run();
    });
    HelperClientOptions client_options;
    client_options.socket_path = dir_.path + "/run/helper.sock";
    client_options.daemon_uid = ::geteuid();
    client_ = std::make_unique<HelperClient>(client_options);
  }
  void TearDown() override {
    client_.reset();
    std::promise<void> closed;
    boost::asio::post(io_, [&] {
      server_.reset();
      closed.set_value();
    });
    closed.get_future().wait();
    io_.stop();
    loop_.join();
  }

  std::string socket_path() const { return dir_.path + "/run/helper.sock"; }

  std::chrono::milliseconds idle_limit_ = ServiceServerOptions{}.idle_limit;
  std::string application_ = self_executable();
  TempDir dir_;
  boost::asio::io_context io_;
  testing::ScriptedHandler handler_;
  std::unique_ptr<ServiceServer> server_;
  std::thread loop_;
  std::unique_ptr<HelperClient> client_;
};

TEST_F(InProcessService, RepliesFromOtherThreadsReachTheirCallers) {
  // Held requests are answered from another thread, out of order with the rest.
  std::vector<std::promise<json>> held(5);
  for (auto& p : held) client_->send({{"action", "hold"}}, [&p](json r) { p.set_value(std::move(r)); });
  EXPECT_EQ(client_->call({{"action", "ping"}}), (json{{"status", "stopped"}}));
  EXPECT_EQ(client_->call({{"action", "release"}}), (json{{"releasedCount", 5}}));
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].get_future().get(), (json{{"released", i + 1}}));
  }
}

TEST_F(InProcessService, ManyThreadsShareOneClient) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        json reply = client_->call({{"action", "echo"}});
        if (reply.contains("id")) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 32);
  EXPECT_EQ(client_->call({{"action", "echo"}})["id"], 33);
}

// A client of raw frames on its own socket, which writes what and when the
// test says and reads only when told.
class FrameClient {
 public:
  explicit FrameClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~FrameClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  bool write_all(std::string_view bytes) { return send_all(fd_, bytes); }
  // Whether the daemon has read everything written so far, waiting up to `limit`.
  bool all_read(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int unread = 0;
    while (::ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return unread == 0;
  }
  // Whether the daemon has sent anything, waiting up to `limit`.
  bool readable(std::chrono::milliseconds limit) {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1 && (entry.revents & POLLIN) != 0;
  }
  // The next `count` replies by frame id; fewer when the connection ends (or
  // nothing comes for a minute), with `ended` saying how.
  std::map<uint64_t, std::string> read_frames(std::size_t count, std::string& ended) {
    std::map<uint64_t, std::string> frames;
    std::vector<uint8_t> buffer(64 * 1024);
    while (frames.size() < count) {
      if (!pending_.empty()) {
        std::size_t used = 0;
        const auto event = decoder_.feed(pending_, used);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
        if (event == FrameDecoder::Event::Frame) {
          frames[decoder_.id()] = decoder_.body();
          continue;
        }
        if (event != FrameDecoder::Event::NeedMore) {
          ended = "a frame the client cannot read";
          break;
        }
      }
      if (!readable(std::chrono::minutes(1))) {
        ended = "nothing more came";
        break;
      }
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = n == 0 ? "the daemon closed the connection" : std::string("recv: ") + std::strerror(errno);
        break;
      }
      received_ += static_cast<std::size_t>(n);
      pending_.insert(pending_.end(), buffer.data(), buffer.data() + n);
    }
    return frames;
  }
  std::size_t received() const { return received_; }

  // Writes `bytes` over and over and never reads. True once the daemon has
  // ended the connection; false when it takes nothing more for `stall`, or
  // has taken `most` bytes and still keeps the connection.
  bool write_until_closed(std::string_view bytes, std::chrono::milliseconds stall, std::size_t most,
                          std::string& why) {
    std::size_t written = 0;
    std::size_t at = 0;
    while (written < most) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        at = (at + static_cast<std::size_t>(n)) % bytes.size();
        continue;
      }
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        why = std::string("send: ") + std::strerror(errno);
        return false;
      }
      pollfd entry{fd_, POLLOUT, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(stall.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        why = "the daemon stopped reading after " + std::to_string(written) + " bytes and kept the connection";
        return false;
      }
    }
    why = "the daemon read " + std::to_string(written) + " bytes and kept the connection";
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
  FrameDecoder decoder_{kMaxMessageBytes};
  std::vector<uint8_t> pending_;
  std::size_t received_ = 0;
};

// The daemon with a short limit for completing a message, so waiting past it
// stays quick.
class ShortMessageLimitService : public InProcessService {
 protected:
  ShortMessageLimitService() { idle_limit_ = std::chrono::seconds(1); }
};

// A client writes requests faster than it reads: once more than 4 MiB of
// replies wait unread, the daemon stops reading it, here halfway through a
// request. The rest of that request cannot reach the daemon until the client
// reads, so the limit for completing a message must not run out on it
// meanwhile: after a wait well past that limit the client reads, every
// request gets its one reply, and the connection stays.
TEST_F(ShortMessageLimitService, PausedHalfwayThroughARequestKeepsTheConnectionAndEveryReply) {
  FrameClient client(socket_path());
  ASSERT_TRUE(client.connected());
  // Eight replies of the largest size: more than 4 MiB stays queued whatever
  // the socket's buffers take in.
  constexpr uint64_t kLarge = 8;
  std::string large;
  for (uint64_t id = 1; id <= kLarge; ++id) {
    large += encode_frame(id, json{{"action", "sized"}, {"bytes", kMaxMessageBytes}}.dump());
  }
  ASSERT_TRUE(client.write_all(large));
  // Their replies are queued in the same turn of the daemon's loop that read
  // them, ahead of its next read: once the first reply's bytes arrive, the
  // next bytes the daemon reads are read with all of them waiting.
  ASSERT_TRUE(client.readable(std::chrono::minutes(1))) << "no reply began";
  const uint64_t cut_id = kLarge + 1;
  const std::string cut = encode_frame(cut_id, json{{"action", "echo"}}.dump());
  ASSERT_TRUE(client.write_all(std::string_view(cut).substr(0, cut.size() / 2)));
  ASSERT_TRUE(client.all_read(std::chrono::minutes(1))) << "the first half was not read";
  // Reading has paused now, halfway through the request: the rest waits unread.
  ASSERT_TRUE(client.write_all(std::string_view(cut).substr(cut.size() / 2)));
  std::this_thread::sleep_for(3 * idle_limit_);

  std::string ended;
  const auto replies = client.read_frames(cut_id, ended);
  ASSERT_EQ(replies.size(), cut_id) << ended << " after " << client.received() << " bytes";
  for (uint64_t id = 1; id <= kLarge; ++id) {
    ASSERT_EQ(replies.count(id), 1u) << id;
    EXPECT_EQ(replies.at(id).size(), kMaxMessageBytes) << id;
  }
  ASSERT_EQ(replies.count(cut_id), 1u);
  EXPECT_EQ(json::parse(replies.at(cut_id))["size"], cut.size() - kFrameHeaderBytes) << "the request cut in half";

  // The same connection goes on.
  ASSERT_TRUE(client.write_all(encode_frame(cut_id + 1, json{{"action", "ping"}}.dump())));
  const auto next = client.read_frames(1, ended);
  ASSERT_EQ(next.count(cut_id + 1), 1u) << ended;
  EXPECT_EQ(json::parse(next.at(cut_id + 1)), (json{{"status", "stopped"}}));
}

// This process runs a program other than the configured application, so each
// of its connections is a refused peer. The limit for completing a message is
// far beyond the test, so no connection ends on it here.
class RefusedPeerService : public InProcessService {
 protected:
  RefusedPeerService() {
    application_ = dir_.path + "/another-application";
    idle_limit_ = std::chrono::minutes(10);
  }
};

// A refused peer that keeps sending and never reads its refusals is closed
// once they pile up unread, rather than kept with its refusals held for it;
// its slot is free again for others, who still get their refusals.
TEST_F(RefusedPeerService, PeerThatNeverReadsItsRefusalsIsClosedAndItsSlotFreed) {
  FrameClient flooder(socket_path());
  ASSERT_TRUE(flooder.connected());
  // Header-only requests: each one costs the peer 12 bytes and the daemon a
  // whole refusal.
  std::string requests;
  for (uint64_t id = 1; id <= 4096; ++id) requests += encode_frame(id, "");
  std::string why;
  ASSERT_TRUE(flooder.write_until_closed(requests, std::chrono::minutes(1), 64u << 20, why)) << why;

  // What the daemon had sent before it closed is refusals only.
  std::string ended;
  const auto refusals = flooder.read_frames(std::numeric_limits<std::size_t>::max(), ended);
  EXPECT_FALSE(refusals.empty()) << ended;
  for (const auto& [id, body] : refusals) ASSERT_EQ(body, kRefusalText) << id;
  EXPECT_TRUE(ended == "the daemon closed the connection" || ended == "recv: Connection reset by peer") << ended;

  // The slot it held is free: every refused slot serves another peer.
  std::vector<std::unique_ptr<FrameClient>> others;
  for (std::size_t i = 0; i < ServiceServerOptions{}.max_refused_connections; ++i) {
    others.push_back(std::make_unique<FrameClient>(socket_path()));
    ASSERT_TRUE(others.back()->connected()) << i;
    ASSERT_TRUE(others.back()->write_all(encode_frame(7, json{{"action", "ping"}}.dump()))) << i;
  }
  for (std::size_t i = 0; i < others.size(); ++i) {
    const auto reply = others[i]->read_frames(1, ended);
    ASSERT_EQ(reply.count(7), 1u) << i << ": " << ended;
    EXPECT_EQ(reply.at(7), kRefusalText) << i;
  }
}

}  // namespace
}  // namespace qv::helper
