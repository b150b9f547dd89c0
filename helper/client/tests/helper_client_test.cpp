// The client against the daemon stand-in on a real Unix socket in a temporary
// directory: the stand-in reads real frames and answers whatever each case
// scripts, so every path of the client meets real socket behaviour.
#include "helper/client/helper_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "helper/protocol/constants.h"
#include "helper/protocol/testing/frame_stand_in.h"

namespace qv::helper {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using testing::FrameStandIn;
using testing::StandInFrame;
using Peer = std::shared_ptr<testing::StandInPeer>;

// Expects the test's own euid as the daemon uid, so the identity check passes without root.
// Time-outs are long enough that only the cases that shorten them can time out.
HelperClientOptions options_for(const FrameStandIn& daemon) {
  HelperClientOptions options;
  options.socket_path = daemon.socket_path();
  options.daemon_uid = ::geteuid();
  options.short_timeout = 5s;
  options.long_timeout = 10s;
  return options;
}

// The shape send() gives a client-side failure.
json error_of(std::string_view text) { return json{{"ok", false}, {"error", text}}; }

// Echoes the request with "echo" set, so a reply names the request it answers.
bool echo(const Peer& peer, const StandInFrame& frame) {
  json reply = {{"ok", true}, {"echo", frame.request}};
  return peer->send(frame.id, reply.dump());
}

// Three sequential calls with accepted() still 1 show that the connection is reused rather than
// reopened.
TEST(HelperClient, RepliesComeBackOnOneReusedConnection) {
  FrameStandIn daemon(echo);
  HelperClient client(options_for(daemon));
  for (int i = 0; i < 3; ++i) {
    json reply = client.call({{"action", "status"}, {"n", i}});
    EXPECT_EQ(reply["echo"], (json{{"action", "status"}, {"n", i}}));
  }
  EXPECT_EQ(daemon.accepted(), 1);
}

TEST(HelperClient, OutOfOrderRepliesReachTheirOwnCallers) {
  std::vector<StandInFrame> held;
  FrameStandIn daemon([&](const Peer& peer, const StandInFrame& frame) {
    held.push_back(frame);
    if (held.size() == 3) {
      for (auto it = held.rbegin(); it != held.rend(); ++it) echo(peer, *it);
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
  FrameStandIn daemon([&](const Peer& peer, const StandInFrame& frame) {
    if (frame.request["action"] == "status" && silent_id == 0) {
      silent_id = frame.id;
      return true;
    }
    if (silent_id != 0) peer->send(silent_id, R"({"late":true})");
    return echo(peer, frame);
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

// Each reply comes after 1 s. start, on the 30 s time-out, is answered; ping, on 200 ms, gets the
// not-confirmed text.
TEST(HelperClient, LongActionsWaitLongerThanStatus) {
  // Answered after the short time-out but well inside the long one.
  FrameStandIn daemon([&](const Peer& peer, const StandInFrame& frame) {
    std::this_thread::sleep_for(1s);
    return echo(peer, frame);
  });
  HelperClientOptions options = options_for(daemon);
  options.short_timeout = 200ms;
  options.long_timeout = 30s;
  HelperClient client(options);
  EXPECT_EQ(client.call({{"action", "start"}})["echo"]["action"], "start");
  EXPECT_EQ(client.call({{"action", "ping"}}), error_of("VPN 操作尚未确认，请重试"));
}

// Bodies: an array, non-JSON, a JSON string, invalid UTF-8, an empty body, and a body 8 bytes over
// kMaxMessageBytes. Each gets the unavailable text, and the single accepted connection shows that
// none of them, the oversized one included, dropped the stream.
TEST(HelperClient, UnreadableRepliesAnswerUnavailable) {
  const std::string oversized = "{\"a\":\"" + std::string(kMaxMessageBytes, 'x') + "\"}";
  const std::vector<std::string> bodies = {"[]", "not json", "\"text\"", "{\"a\":\"\xFF\"}", "", oversized};
  std::size_t next = 0;
  FrameStandIn daemon([&](const Peer& peer, const StandInFrame& frame) {
    return peer->send(frame.id, bodies[next++]);
  });
  HelperClient client(options_for(daemon));
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(client.call({{"action", "stop"}}), error_of("VPN 服务暂不可用，请重新连接")) << i;
  }
  EXPECT_EQ(daemon.accepted(), 1);  // a bad reply is not a broken stream
}

TEST(HelperClient, ErrorDropsTheConnectionAndTheNextSendReconnects) {
  std::atomic<int> seen{0};
  FrameStandIn daemon([&](const Peer& peer, const StandInFrame& frame) {
    if (++seen == 1) return false;  // hang up on the first request
    return echo(peer, frame);
  });
  HelperClient client(options_for(daemon));
  EXPECT_EQ(client.call({{"action", "stop"}}), error_of("VPN 服务暂不可用，请重新连接"));
  EXPECT_EQ(client.call({{"action", "status"}})["echo"]["action"], "status");
  EXPECT_EQ(daemon.accepted(), 2);
}

TEST(HelperClient, RequestSizeLimitIsCheckedBeforeSending) {
  FrameStandIn daemon([](const Peer& peer, const StandInFrame& frame) {
    return peer->send(frame.id, json{{"size", frame.body.size()}}.dump());
  });
  HelperClient client(options_for(daemon));
  const std::size_t overhead = json{{"action", "start"}, {"pad", ""}}.dump().size();
  json exact = {{"action", "start"}, {"pad", std::string(kMaxMessageBytes - overhead, 'p')}};
  ASSERT_EQ(exact.dump().size(), kMaxMessageBytes);
  json over = {{"action", "start"}, {"pad", std::string(kMaxMessageBytes - overhead + 1, 'p')}};
  EXPECT_EQ(client.call(over), error_of("VPN 请求过大"));
  EXPECT_EQ(client.call({{"action", std::string("\xFF")}}), error_of("VPN 请求过大"));
  EXPECT_TRUE(daemon.received().empty());
  EXPECT_EQ(client.call(exact), (json{{"size", kMaxMessageBytes}}));
}

TEST(HelperClient, DaemonIdentityIsChecked) {
  struct Case {
    const char* name;
    std::function<void(FrameStandIn&, HelperClientOptions&)> arrange;
    json expected;
  };
  const Case cases[] = {
      {"daemon runs as another user", [](FrameStandIn&, HelperClientOptions& o) { o.daemon_uid = ::geteuid() + 1; },
       error_of("VPN 服务身份校验失败")},
      {"directory writable by others", [](FrameStandIn& d, HelperClientOptions&) { ::chmod(d.directory().c_str(), 0757); },
       error_of("VPN 服务身份校验失败")},
      {"directory writable by its group", [](FrameStandIn& d, HelperClientOptions&) { ::chmod(d.directory().c_str(), 0775); },
       error_of("VPN 服务身份校验失败")},
      {"no daemon listening", [](FrameStandIn&, HelperClientOptions& o) { o.socket_path += ".absent"; },
       error_of("VPN 服务暂不可用，请重新连接")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameStandIn daemon(echo);
    HelperClientOptions options = options_for(daemon);
    c.arrange(daemon, options);
    HelperClient client(options);
    EXPECT_EQ(client.call({{"action", "ping"}}), c.expected);
    EXPECT_TRUE(daemon.received().empty());
  }
}

TEST(HelperClient, ClosingAnswersWhatIsStillWaiting) {
  FrameStandIn daemon([](const Peer&, const StandInFrame&) { return true; });  // never answers
  std::promise<json> answer;
  {
    HelperClient client(options_for(daemon));
    client.send({{"action", "start"}}, [&](json r) { answer.set_value(std::move(r)); });
  }
  EXPECT_EQ(answer.get_future().get(), error_of("VPN 服务暂不可用，请重新连接"));
}

}  // namespace
}  // namespace qv::helper
