// The controller's road over a real socket: the three views of "connected",
// the backstop of every command, the checks of an answer, what cannot go on
// the wire, the tunnel's stop with the previous generation's, and the action
// log line.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/backend/daemon/intents.h"
#include "app/backend/daemon/tests/channel_fixture.h"
#include "app/backend/daemon/tunnel_stop.h"
#include "app/backend/tasks/awaiting.h"

namespace qv::app::daemon {
namespace {

using json = nlohmann::json;
using testing::ChannelFixture;
using testing::TestDaemon;

// Daemon that holds every "stop" until the test answers it.
std::optional<std::string> hold_stops(const json& request, uint64_t) {
  // Stops stay open until the test answers them by frame id; every other action is answered at
  // once.
  if (request.value("action", "") == "stop") return std::nullopt;
  return TestDaemon::reply({});
}

// The promise sits behind a shared_ptr because the callback is stored as a copyable std::function
// and std::promise can only be moved; a raw intent is turned into helper::Intent only when one is
// given.
std::future<Answer> submit(Command command, std::optional<uint64_t> intent = std::nullopt) {
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  std::optional<helper::Intent> typed;
  if (intent) typed = helper::Intent{*intent};
  service_controller()->submit(std::move(command), typed, [answer](Answer a) { answer->set_value(std::move(a)); });
  return future;
}

// The 60 s bound turns a command that never completes into a Refused failure with the text "no
// answer", so the test fails instead of hanging.
Answer call(Command command, std::optional<uint64_t> intent = std::nullopt) {
  auto future = submit(std::move(command), intent);
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return Failure{Failure::Kind::Refused, "no answer"};
  return future.get();
}

// The tunnel's stop as the connect button, the quit hold and sign-out run it:
// none, or its failure text.
std::optional<std::string> stop_failure(bool through_the_stopper) {
  // Two roads, tunnel_stopper()->stop() and stop_tunnel(), are each run to completion with
  // block_on and reduced to nullopt on success or to the failure message.
  if (through_the_stopper) {
    return block_on([]() -> boost::asio::awaitable<std::optional<std::string>> {
      auto stopped = co_await tunnel_stopper()->stop();
      if (!stopped.ok()) co_return stopped.message();
      co_return std::nullopt;
    }());
  }
  return block_on([]() -> boost::asio::awaitable<std::optional<std::string>> {
    auto stopped = co_await stop_tunnel();
    if (!stopped.ok()) co_return stopped.message();
    co_return std::nullopt;
  }());
}

// The same race as on the raw channel, run through submit: connected() must follow b, the newer
// command, whatever order the answers arrive in.
TEST(ConnectedView, TheNewestCommandsAnswerWinsHoweverTheAnswersArrive) {
  struct Case {
    bool first_answered_first;
    bool a_connected, b_connected;
  } cases[] = {{false, true, false}, {false, false, true}, {true, true, false}, {true, false, true}};
  for (auto& c : cases) {
    ChannelFixture f(hold_stops);
    auto a = submit(command::Stop{}, 1);
    ASSERT_TRUE(f.daemon.wait_for("stop", 1));
    auto b = submit(command::Stop{}, 2);
    ASSERT_TRUE(f.daemon.wait_for("stop", 2));
    const auto requests = f.daemon.requests();
    const uint64_t a_id = requests[0].first, b_id = requests[1].first;
    const std::string a_reply = TestDaemon::reply({{"connected", c.a_connected}, {"status", "A"}});
    const std::string b_reply = TestDaemon::reply({{"connected", c.b_connected}, {"status", "B"}});
    // std::get throws if the answer is a Failure, so a refused command fails the test here.
    auto status_of = [](std::future<Answer>& answer) { return *std::get<helper::DaemonReply>(answer.get()).status; };
    if (c.first_answered_first) {
      f.daemon.answer(a_id, a_reply);
      EXPECT_EQ(status_of(a), "A");
      f.daemon.answer(b_id, b_reply);
      EXPECT_EQ(status_of(b), "B");
    } else {
      f.daemon.answer(b_id, b_reply);
      EXPECT_EQ(status_of(b), "B");
      f.daemon.answer(a_id, a_reply);
      EXPECT_EQ(status_of(a), "A");
    }
    EXPECT_EQ(service_controller()->connected(), c.b_connected);
  }
}

// What the last status answered: the view reads connecting when the daemon
// is starting or already connected.
TEST(PolledView, FollowsTheLastStatusOnly) {
  // A connected true answer makes the view read connecting even when the daemon sent connecting
  // false; values that are not booleans, such as "yes" and "no", read as false for both flags.
  struct Case {
    json reply;
    bool connected, connecting;
  } cases[] = {
      {{{"connected", false}, {"connecting", true}, {"status", "connecting"}}, false, true},
      {{{"connected", true}, {"connecting", false}, {"status", "connected"}}, true, true},
      {{{"connected", "yes"}, {"connecting", "no"}, {"status", "connected"}}, false, false},
      {{{"connected", false}, {"connecting", false}, {"status", "stopped"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    // Every action other than status is answered with the opposite connected value, so the check
    // after the stop would catch any answer that moved the polled view.
    ChannelFixture f([&c](const json& request, uint64_t) -> std::optional<std::string> {
      if (request.value("action", "") == "status") return TestDaemon::reply(c.reply);
      return TestDaemon::reply({{"connected", !c.connected}});
    });
    ASSERT_TRUE(std::holds_alternative<helper::DaemonReply>(call(command::Status{})));
    EXPECT_EQ(service_controller()->polled().connected, c.connected);
    EXPECT_EQ(service_controller()->polled().connecting, c.connecting);
    // Other commands' answers leave it alone (and move the connected view).
    call(command::Stop{}, 1);
    EXPECT_EQ(service_controller()->polled().connected, c.connected);
  }
}

TEST(Backstop, ACommandNobodyAnswersAnswersNotConfirmedAndItsLateAnswerIsDropped) {
  // The third argument sets the answer limit to 500 ms, so the held stop is given up well within
  // the test.
  ChannelFixture f(hold_stops, true, std::chrono::milliseconds(500));
  ASSERT_FALSE(service_controller()->connected());
  const Answer stop = call(command::Stop{}, 1);
  ASSERT_TRUE(std::holds_alternative<Failure>(stop));
  EXPECT_EQ(std::get<Failure>(stop).kind, Failure::Kind::NotConfirmed);
  EXPECT_EQ(std::get<Failure>(stop).text, "VPN 操作尚未确认，请检查系统连接状态");
  // The late answer says connected true, which is the opposite of the view's current value.
  f.daemon.answer(f.daemon.requests()[0].first, TestDaemon::reply({{"connected", true}}));
  // The road goes on: a status after the late answer has been through.
  ASSERT_TRUE(std::holds_alternative<helper::DaemonReply>(call(command::Status{})));
  EXPECT_FALSE(service_controller()->connected()) << "a late answer reached the connected view";
  // No stop line may appear in the log, so a dropped answer is not logged either.
  EXPECT_EQ(f.client_log().find("action=stop previous=false status=stopped"), std::string::npos) << f.client_log();
}

// checked() applies the same refusal rules to a read daemon reply, and passes an existing Failure
// through with its own text.
TEST(CheckedAnswer, RefusalsAndTheirTexts) {
  struct Case {
    Answer answer;
    std::optional<std::string> failure;
  } cases[] = {
      {helper::read_daemon_reply({{"ok", false}}), "VPN 操作失败"},
      {helper::read_daemon_reply({{"ok", false}, {"error", ""}}), ""},
      {helper::read_daemon_reply({{"ok", false}, {"error", "规则包归属无效"}}), "规则包归属无效"},
      {helper::read_daemon_reply({{"ok", false}, {"error", 5}}), "VPN 操作失败"},
      {helper::read_daemon_reply({{"ok", "false"}}), std::nullopt},
      {helper::read_daemon_reply({{"ok", true}, {"error", "ignored"}}), std::nullopt},
      {helper::read_daemon_reply(json::object()), std::nullopt},
      {Failure{Failure::Kind::Unavailable, "VPN 服务暂不可用，请重新连接"}, "VPN 服务暂不可用，请重新连接"},
  };
  for (auto& c : cases) {
    auto checked_answer = checked(c.answer);
    if (c.failure) {
      ASSERT_FALSE(checked_answer.ok());
      EXPECT_EQ(checked_answer.message(), *c.failure);
    } else {
      EXPECT_TRUE(checked_answer.ok());
    }
  }
}

// Both refusals must leave the request log empty, while the valid route mode that follows is sent
// as a frame.
TEST(DaemonLink, WhatCannotGoOnTheWireIsRefusedBeforeItLeaves) {
  ChannelFixture f;
  // A connection is wanted, so the changes below are current.
  ASSERT_TRUE(std::holds_alternative<helper::DaemonReply>(call(command::BeginPreparation{}, 1)));
  command::UpdateConnection broken;
  broken.configuration.profile = "vless://\xC3\x28";  // not UTF-8
  broken.configuration.smart_pool = "{}";
  // The profile holds bytes that are not valid UTF-8, so the command is refused as unsendable with
  // the encoding text.
  const Answer refused = call(broken, 1);
  ASSERT_TRUE(std::holds_alternative<Failure>(refused));
  EXPECT_EQ(std::get<Failure>(refused).kind, Failure::Kind::Unsendable);
  EXPECT_EQ(std::get<Failure>(refused).text, "VPN 请求编码失败");
  EXPECT_TRUE(f.daemon.requests().empty());

  command::UpdateConnection large;
  // A profile of 1,048,576 bytes is refused with the too-large text, again before any frame is
  // written.
  large.configuration.profile = std::string(1048576, 'p');
  const Answer too_large = call(large, 1);
  ASSERT_TRUE(std::holds_alternative<Failure>(too_large));
  EXPECT_EQ(std::get<Failure>(too_large).text, "VPN 请求过大");
  EXPECT_TRUE(f.daemon.requests().empty());

  EXPECT_TRUE(std::holds_alternative<helper::DaemonReply>(call(command::SetRouteMode{helper::RouteMode::Global}, 1)));
  ASSERT_TRUE(f.daemon.wait_for("set_route_mode"));
  // The route mode goes out under its wire name "global", together with the intent, as the first
  // frame the daemon recorded.
  EXPECT_EQ(f.daemon.requests()[0].second, json::parse(R"({"action":"set_route_mode","intent":1,"mode":"global"})"));
}

// The previous-generation table is run through both tunnel-stop roads, and each stop must take a
// fresh intent.
TEST(TunnelStop, TakesAFreshIntentAndStopsThePreviousGenerationToo) {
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
    std::atomic<int> previous_calls{0};
    std::mutex answerers_mutex;
    std::vector<std::thread> answerers;  // joined before the case ends
    if (c.previous) {
      // This stub only receives the reply callback, so there is no request to check.
      use_previous_controller([&](std::function<void(json)> reply) {
        ++previous_calls;
        // Answers later, from another thread, like the real controller may.
        std::lock_guard lock(answerers_mutex);
        answerers.emplace_back([reply = std::move(reply), answer = *c.previous] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          reply(answer);
        });
      });
    }
    for (bool through_the_stopper : {false, true}) {
      // If next_intent() returns 7 here, the stop that follows must carry intent 8, the next value
      // taken after this one.
      const helper::Intent before = next_intent();
      EXPECT_EQ(stop_failure(through_the_stopper), c.failure);
      const auto requests = f.daemon.requests();
      ASSERT_FALSE(requests.empty());
      // back() is the newest frame, which is the stop this road has just sent.
      EXPECT_EQ(requests.back().second, json({{"action", "stop"}, {"intent", before.value + 1}}));
    }
    if (c.previous) {
      EXPECT_EQ(previous_calls.load(), 2);
    }
    use_previous_controller(nullptr);
    for (auto& answerer : answerers) answerer.join();
  }
}

// The same log rules apply when the commands go through the typed controller, with the stop run
// through stop_tunnel.
TEST(ActionLog, LinesCarryActionsAndStatusesOnly) {
  ChannelFixture f([](const json& request, uint64_t) {
    if (request["action"] == "update_connection") {
      return TestDaemon::reply({{"status", "connected"}, {"updateConnection", {{"ok", true}, {"code", ""}}}});
    }
    if (request["action"] == "set_route_mode") {
      return TestDaemon::reply({{"status", 7}, {"ok", false}, {"error", "secret-looking detail"}});
    }
    return TestDaemon::reply({});
  });
  command::UpdateConnection update;
  update.configuration.profile = "vless://secret";
  call(command::Status{});
  call(command::BeginPreparation{}, 1);
  call(update, 1);
  call(command::SetRouteMode{helper::RouteMode::Global}, 1);
  // A disengaged optional means the stop succeeded; this stop adds both the daemon's line and the
  // previous generation's line to the log.
  ASSERT_FALSE(stop_failure(false));
  const std::string log = f.client_log();
  const std::string expected[] = {
      "Mac VPN action=prepare previous=false status=preparing ok=true\n",
      "Mac VPN action=update_connection previous=false status=connected ok=true update=applied\n",
      "Mac VPN action=set_route_mode previous=false status=none ok=false\n",
      "Mac VPN action=stop previous=false status=stopped ok=true\n",
      "Mac VPN action=stop previous=true status=stopped ok=true\n",
  };
  std::size_t at = 0;
  for (const auto& line : expected) {
    auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "in\n" << log;
    at = found + line.size();
  }
  EXPECT_EQ(log.find("action=status"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace qv::app::daemon
