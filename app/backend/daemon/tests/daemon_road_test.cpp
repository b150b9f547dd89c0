// The request channel over a real socket: ids and waiters, the connected
// snapshot with replies out of order, the 95 s wait, reply_ok, the stop's
// intent and the previous generation's stop, and the action log line.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/backend/daemon/daemon_road.h"
#include "app/backend/daemon/quit_hold.h"
#include "app/backend/daemon/tests/channel_fixture.h"

namespace qv::app::daemon {
namespace {

using json = nlohmann::json;
using testing::ChannelFixture;
using testing::TestDaemon;

// Daemon that holds every "stop" until the test answers it.
std::optional<std::string> hold_stops(const json& request, uint64_t) {
  // Returning nullopt leaves the stop unanswered, so the test can answer it later by its frame id
  // through daemon.answer; every other action gets an immediate reply built from an empty object.
  if (request.value("action", "") == "stop") return std::nullopt;
  return TestDaemon::reply({});
}

// Two stops are held open and then answered in one of the two orders; connected_snapshot must end
// at the value carried by b, the newer request, whichever reply arrives last.
TEST(HelperChannel, OutOfOrderRepliesLeaveTheNewestRequestsConnectedValue) {
  struct Case {
    bool first_answered_first;
    bool a_connected, b_connected;
  } cases[] = {{false, true, false}, {false, false, true}, {true, true, false}, {true, false, true}};
  for (auto& c : cases) {
    ChannelFixture f(hold_stops);
    // Seeding the snapshot with the opposite of b's value means the final check can only pass if
    // b's reply actually wrote it.
    connected_snapshot = !c.b_connected;
    auto a = std::async(std::launch::async, [] { return request_reply({{"action", "stop"}, {"intent", 1}}); });
    // Waiting until the daemon has seen a's stop before b is sent fixes the arrival order, so
    // requests()[0] is a and requests()[1] is b.
    ASSERT_TRUE(f.daemon.wait_for("stop", 1));
    auto b = std::async(std::launch::async, [] { return request_reply({{"action", "stop"}, {"intent", 2}}); });
    ASSERT_TRUE(f.daemon.wait_for("stop", 2));
    const auto requests = f.daemon.requests();
    const uint64_t a_id = requests[0].first, b_id = requests[1].first;
    const std::string a_reply = TestDaemon::reply({{"connected", c.a_connected}, {"status", "A"}});
    const std::string b_reply = TestDaemon::reply({{"connected", c.b_connected}, {"status", "B"}});
    if (c.first_answered_first) {
      f.daemon.answer(a_id, a_reply);
      // get() blocks until a's reply has reached its caller, so the second answer is only sent
      // after the first has been handled.
      EXPECT_EQ(a.get().value()["status"], "A");
      f.daemon.answer(b_id, b_reply);
      EXPECT_EQ(b.get().value()["status"], "B");
    } else {
      f.daemon.answer(b_id, b_reply);
      EXPECT_EQ(b.get().value()["status"], "B");
      f.daemon.answer(a_id, a_reply);
      EXPECT_EQ(a.get().value()["status"], "A");
    }
    EXPECT_EQ(connected_snapshot.load(), c.b_connected);
  }
}

TEST(HelperChannel, WaitEndsAfterItsLimitAndALateReplyChangesNothing) {
  ChannelFixture f(hold_stops);
  connected_snapshot = false;
  // Shortening the wait to 500 ms makes the held stop time out within the test instead of after 95
  // s.
  set_wait_limit_for_tests(std::chrono::milliseconds(500));
  Answer outcome = request_reply({{"action", "stop"}, {"intent", 1}});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.message(), "VPN 操作尚未确认，请检查系统连接状态");
  // This late reply carries connected true; after another 500 ms the snapshot must still read
  // false, so a reply whose waiter has already given up must not touch it.
  f.daemon.answer(f.daemon.requests()[0].first, TestDaemon::reply({{"connected", true}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(connected_snapshot.load());
  // The channel goes on with new ids; the late reply never reaches them.
  set_wait_limit_for_tests(std::chrono::seconds(95));
  // A status after the late reply still succeeds with the expected status, so the channel keeps
  // working after a timeout.
  Answer status = request_reply({{"action", "status"}});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value()["status"], "stopped");
}

// Only a boolean false in "ok" counts as a refusal: the string "false", a missing "ok" and a bare
// array all pass; the error text is used only when it is a string, an empty string stays empty,
// and a number falls back to the generic text.
TEST(HelperChannel, ReplyOkTable) {
  struct Case {
    json reply;
    std::optional<std::string> failure;
  } cases[] = {
      {{{"ok", false}}, "VPN 操作失败"},
      {{{"ok", false}, {"error", ""}}, ""},
      {{{"ok", false}, {"error", "规则包归属无效"}}, "规则包归属无效"},
      {{{"ok", false}, {"error", 5}}, "VPN 操作失败"},
      {{{"ok", "false"}}, std::nullopt},
      {{{"ok", true}, {"error", "ignored"}}, std::nullopt},
      {json::object(), std::nullopt},
      {json::array(), std::nullopt},
  };
  for (auto& c : cases) {
    Answer outcome = reply_ok(c.reply);
    if (c.failure) {
      ASSERT_FALSE(outcome.ok()) << c.reply.dump();
      EXPECT_EQ(outcome.message(), *c.failure);
    } else {
      ASSERT_TRUE(outcome.ok()) << c.reply.dump();
      // A passing reply comes back unchanged as the outcome's value, with any "error" member left
      // in place.
      EXPECT_EQ(outcome.value(), c.reply);
    }
  }
}

// Invalid UTF-8 is caught wherever it sits: in a string value, in a member name, or in a list
// nested inside an object.
TEST(HelperChannel, RequestsThatCannotGoOnTheWireAreRefusedBeforeTheyLeave) {
  const std::string broken = "\xC3\x28";  // not UTF-8
  struct Case {
    const char* name;
    json request;
    bool refused;
  } cases[] = {
      {"text value", {{"action", "preparation_failed"}, {"error", broken}, {"intent", 1}}, true},
      {"member name", {{"action", "update_connection"}, {"configuration", {{broken, 1}}}, {"intent", 1}}, true},
      {"inside a list", {{"action", "configure"}, {"configuration", {{"ids", {"a", broken}}}}, {"intent", 1}}, true},
      {"all UTF-8", {{"action", "set_route_mode"}, {"mode", "全局"}, {"intent", 1}}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case means requests() only counts the frames of that case.
    ChannelFixture f;
    Answer answer = request_reply(c.request);
    if (c.refused) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.message(), "VPN 请求编码失败");
      // An empty request log shows the refusal happened before any frame was written to the
      // socket.
      EXPECT_TRUE(f.daemon.requests().empty());
    } else {
      EXPECT_TRUE(answer.ok());
      // Non-ASCII text that is valid UTF-8 passes and reaches the daemon.
      EXPECT_TRUE(f.daemon.wait_for("set_route_mode"));
    }
  }
}

// A stop without an intent takes the next value of the shared counter: if before is 10, the stop
// goes out with 11 and the counter reads 11; a stop that carries 510 leaves the counter at 11.
TEST(HelperChannel, StopGetsAFreshIntentUnlessItCarriesOne) {
  ChannelFixture f;
  const uint64_t before = intent.load();
  ASSERT_TRUE(request({{"action", "stop"}}).ok());
  EXPECT_EQ(intent.load(), before + 1);
  ASSERT_TRUE(request({{"action", "stop"}, {"intent", before + 500}}).ok());
  EXPECT_EQ(intent.load(), before + 1);
  const auto requests = f.daemon.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first frame holds exactly the action and the fresh intent, nothing else.
  EXPECT_EQ(requests[0].second, json({{"action", "stop"}, {"intent", before + 1}}));
  EXPECT_EQ(requests[1].second["intent"], before + 500);
  // Requests reach the daemon with increasing frame ids.
  EXPECT_LT(requests[0].first, requests[1].first);
}

// Each case stops twice, once through request and once through stop_blocking, and both must give
// the same outcome; in these cases a refusal or an unclean answer from the previous generation
// decides the text, and the daemon's refusal text stands only when the previous generation is
// clean.
TEST(HelperChannel, StopsAlsoStopThePreviousGeneration) {
  struct Case {
    const char* name;
    std::optional<json> previous;  // nullopt: the real controller
    bool daemon_ok;
    std::optional<std::string> failure;
  } cases[] = {
      {"real previous controller", std::nullopt, true, std::nullopt},
      {"previous refuses", json{{"ok", false}, {"error", "系统 VPN 尚在断开，请稍候重试"}}, true,
       "系统 VPN 尚在断开，请稍候重试"},
      {"previous not clean", json{{"ok", true}, {"networkClean", false}}, true, "旧版 VPN 尚未停止，请稍后重试"},
      {"previous without networkClean", json{{"ok", true}}, true, "旧版 VPN 尚未停止，请稍后重试"},
      {"daemon refuses, previous clean", std::nullopt, false, "VPN 服务停止失败"},
      {"daemon refuses, previous refuses", json{{"ok", false}}, false, "VPN 操作失败"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelFixture f([&c](const json&, uint64_t) {
      return c.daemon_ok ? TestDaemon::reply({}) : TestDaemon::reply({{"ok", false}, {"error", "VPN 服务停止失败"}});
    });
    // The stub may run on a thread other than the test's, so its call count is atomic and its
    // thread list sits behind a mutex.
    std::atomic<int> previous_calls{0};
    std::mutex answerers_mutex;
    std::vector<std::thread> answerers;  // joined before the case ends
    if (c.previous) {
      // The previous generation must receive a bare stop with no intent, and its answer comes 100
      // ms later from a separate thread, so the stop has to wait for an answer that arrives off
      // its own thread.
      use_previous_controller([&](const json& request, std::function<void(json)> reply) {
        EXPECT_EQ(request, json({{"action", "stop"}}));
        ++previous_calls;
        // Answers later, from another thread, like the real controller may.
        std::lock_guard lock(answerers_mutex);
        answerers.emplace_back([reply = std::move(reply), answer = *c.previous] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          reply(answer);
        });
      });
    }
    for (int road = 0; road < 2; ++road) {
      Answer outcome = road == 0 ? request({{"action", "stop"}}) : stop_blocking();
      if (c.failure) {
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.message(), *c.failure);
      } else {
        EXPECT_TRUE(outcome.ok());
      }
    }
    if (c.previous) {
      // Two calls, one for each road, show that both roads reach the previous generation.
      EXPECT_EQ(previous_calls.load(), 2);
    }
    // The stub is cleared before the join so no new thread is appended to answerers while the loop
    // below walks it; the stub captures these locals by reference, so the join must finish before
    // they go away.
    use_previous_controller(nullptr);
    for (auto& answerer : answerers) answerer.join();
  }
}

// The log must not record status requests; a status that is not a string is logged as none, and an
// action that is not a string is logged as invalid.
TEST(HelperChannel, ActionLogLinesCarryActionsAndStatusesOnly) {
  ChannelFixture f([](const json& request, uint64_t) {
    if (request["action"] == "update_connection") {
      return TestDaemon::reply({{"status", "connected"}, {"updateConnection", {{"ok", true}, {"code", ""}}}});
    }
    if (request["action"] == "set_route_mode") {
      return TestDaemon::reply({{"status", 7}, {"ok", false}, {"error", "secret-looking detail"}});
    }
    return TestDaemon::reply({});
  });
  request_reply({{"action", "status"}});
  request_reply({{"action", "prepare"}, {"intent", 1}});
  request_reply({{"action", "update_connection"}, {"intent", 1}, {"configuration", {{"profile", "vless://secret"}}}});
  request_reply({{"action", "set_route_mode"}, {"intent", 1}, {"mode", "global"}});
  // One stop yields two lines, one for the daemon with previous=false and one for the previous
  // generation with previous=true.
  request({{"action", "stop"}, {"intent", 2}});
  request_reply(json{{"action", 12}});
  const std::string log = f.client_log();
  const std::string expected[] = {
      "Mac VPN action=prepare previous=false status=preparing ok=true\n",
      "Mac VPN action=update_connection previous=false status=connected ok=true update=applied\n",
      "Mac VPN action=set_route_mode previous=false status=none ok=false\n",
      "Mac VPN action=stop previous=false status=stopped ok=true\n",
      "Mac VPN action=stop previous=true status=stopped ok=true\n",
      "Mac VPN action=invalid previous=false status=none ok=false\n",
  };
  // Each search starts after the previous match, so the lines must appear in this order, though
  // other lines may sit between them.
  std::size_t at = 0;
  for (const auto& line : expected) {
    auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "in\n" << log;
    at = found + line.size();
  }
  EXPECT_EQ(log.find("action=status"), std::string::npos);
  // Neither the profile nor the daemon's error detail may reach the log.
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace qv::app::daemon
