// Calls into running connections from many threads at once: starts and stops
// in parallel while other threads ask for status, switch route modes, report
// network changes and request updates; stops racing network changes and data
// plane failures; cancellations racing the starts they cancel. Built to run
// under ThreadSanitizer as well; a lost wake-up shows as a hung test.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "descriptor_pair.h"
#include "fake_connection.h"
#include "registry/cancellations.h"
#include "registry/connections.h"
#include "registry/lifecycle.h"
#include "registry/prepare_runtime.h"
#include "registry/runtime_entry.h"
#include "runtime/profile_start_config.h"

namespace qc::registry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using runtime::StartError;
using testing::config_for;
using testing::count_entries;
using testing::Pair;

runtime::StartConfig settled_in(std::chrono::milliseconds settle) {
  auto config = config_for("pools");
  config.network_change.settle_delay = settle;
  return config;
}

StartResult start(const runtime::StartConfig& config, int fd,
                  contract::CancellationToken token = contract::CancellationToken()) {
  return start_config_fd(config, fd, ProtectionCallback{}, std::move(token));
}

std::string error_code_of(const std::string& document) {
  auto parsed = json::parse(document);
  return parsed.contains("error") && parsed["error"].is_object() ? parsed["error"].value("code", "") : "";
}

// A few of every call a daemon makes on a handle it holds, which may have
// been stopped meanwhile. Every answer must be well formed.
void call_everything(std::uint64_t handle, int round) {
  const auto status = json::parse(status_json(handle));
  if (status.value("ok", false)) {
    EXPECT_EQ(status["handle"], handle);
  } else {
    EXPECT_EQ(status["error"]["code"], "invalid_handle");
  }
  set_route_mode(handle, round % 2 ? "global" : "rule");
  network_changed(handle);
  // The fake's connections are not routed: they need a restart to change.
  const std::string code = error_code_of(update_connection(handle, "#", std::nullopt, "{}", 0));
  EXPECT_TRUE(code == "restart_required" || code == "invalid_handle" || code == "not_running") << code;
}

class FakeConcurrency : public ::testing::Test {
 protected:
  void SetUp() override { testing::install_fake_preparation(QV_ROUTER_PACK); }
};

TEST_F(FakeConcurrency, ParallelStartsAndStopsWhileOtherThreadsCallIn) {
  constexpr int kStarters = 4;
  constexpr int kCycles = 12;
  const char* scripts[] = {"pools", "router", "ready", "fail:4"};
  {  // lazily made process-wide state is not counted
    Pair pair;
    auto handle = start(config_for("pools"), pair.engine);
    ASSERT_TRUE(handle.has_value());
    ASSERT_TRUE(stop(*handle));
  }
  const int fds = count_entries("/proc/self/fd");
  const int threads = count_entries("/proc/self/task");

  std::array<std::atomic<std::uint64_t>, kStarters> live{};
  std::atomic<int> starters_left{kStarters};
  std::atomic<int> stops{0};
  std::vector<std::thread> workers;
  for (int s = 0; s < kStarters; ++s) {
    workers.emplace_back([&, s] {
      for (int i = 0; i < kCycles; ++i) {
        const std::string script = scripts[(s + i) % 4];
        Pair pair;
        auto handle = start(config_for(script, 5000), pair.engine);
        if (script == "fail:4") {
          EXPECT_FALSE(handle.has_value());
        } else if (!handle) {
          ADD_FAILURE() << script << ": " << runtime::start_error_code(handle.error());
        } else {
          live[s].store(*handle);
          call_everything(*handle, i);
          live[s].store(0);
          if (stop(*handle)) stops.fetch_add(1);
        }
        EXPECT_TRUE(pair.engine_closed()) << script;
      }
      starters_left.fetch_sub(1);
    });
  }
  for (int c = 0; c < 2; ++c) {
    workers.emplace_back([&, c] {
      int round = c;
      while (starters_left.load() > 0) {
        for (auto& slot : live) call_everything(slot.load(), ++round);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(stops.load(), kStarters * kCycles * 3 / 4);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
}

TEST_F(FakeConcurrency, ConcurrentStopsOfOneHandleStopItOnce) {
  for (int i = 0; i < 20; ++i) {
    Pair pair;
    auto handle = start(config_for("pools"), pair.engine);
    ASSERT_TRUE(handle.has_value());
    std::atomic<int> stopped{0};
    std::vector<std::thread> stoppers;
    for (int t = 0; t < 3; ++t) stoppers.emplace_back([&] { stopped.fetch_add(stop(*handle) ? 1 : 0); });
    for (auto& t : stoppers) t.join();
    EXPECT_EQ(stopped.load(), 1);
    EXPECT_TRUE(pair.engine_closed());
  }
}

// A network change applied at once waits for the connection's loop. When the
// loop ends first (stopped, or its data plane failed) the change must not
// wait for ever, whoever still holds the connection.
TEST_F(FakeConcurrency, NetworkChangesRacingTheEndOfTheLoopReturn) {
  for (int i = 0; i < 30; ++i) {
    Pair pair;
    auto handle = start(config_for("pools"), pair.engine);
    ASSERT_TRUE(handle.has_value());
    std::atomic<int> calls{0};
    std::atomic<bool> refused{false};
    std::thread reporter([&] {
      while (network_changed(*handle)) calls.fetch_add(1);
      refused.store(true);
    });
    while (calls.load() < 2 && !refused.load()) std::this_thread::yield();
    EXPECT_GE(calls.load(), 2);
    if (i % 2 == 0) {
      EXPECT_TRUE(stop(*handle));
      reporter.join();
    } else {
      // The data plane fails: the entry stays registered until stopped.
      ASSERT_EQ(::send(pair.peer, "fail", 4, 0), 4);
      reporter.join();
      EXPECT_EQ(json::parse(status_json(*handle))["phase"], "failed");
      EXPECT_TRUE(stop(*handle));
    }
    EXPECT_TRUE(pair.engine_closed());
  }
}

TEST_F(FakeConcurrency, PendingSettledNetworkChangeLetsAStoppedConnectionGo) {
  Pair pair;
  auto handle = start(settled_in(60s), pair.engine);
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(network_changed(*handle));
  std::weak_ptr<RuntimeEntry> entry = find_entry(*handle);
  ASSERT_FALSE(entry.expired());
  EXPECT_TRUE(stop(*handle));
  EXPECT_TRUE(entry.expired());
  EXPECT_TRUE(pair.engine_closed());
}

TEST_F(FakeConcurrency, CancellationRacingItsStartEndsItOnce) {
  for (int i = 0; i < 20; ++i) {
    // "hang" never becomes ready: the cancel decides. "ready" may win the race.
    const std::string script = i % 2 ? "hang" : "ready";
    Pair pair;
    const auto id = new_start_cancellation();
    auto token = find_start_cancellation(id);
    ASSERT_TRUE(token.has_value());
    std::thread canceller([id] {
      cancel_start(id);
      release_start_cancellation(id);
    });
    auto handle = start(config_for(script, 60000), pair.engine, *token);
    canceller.join();
    if (handle) {
      EXPECT_EQ(script, "ready");
      EXPECT_TRUE(stop(*handle));
    } else {
      EXPECT_EQ(handle.error(), StartError::startup_timed_out);
    }
    EXPECT_TRUE(pair.engine_closed()) << script;
    EXPECT_FALSE(cancel_start(id));
  }
}

// The engine's own preparation: a routed connection over one VLESS candidate
// that nothing dials before traffic. Updates with the profile it was made
// from verify the pool again through the connection's loop, and fail there
// (nothing listens on the candidate's port).
class RoutedConcurrency : public ::testing::Test {
 protected:
  void SetUp() override { set_runtime_preparation(&prepare_runtime); }

  static constexpr const char* kUri =
      "vless://6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab@127.0.0.1:1?security=reality&flow=xtls-rprx-vision&type=tcp"
      "&sni=reality.test&fp=chrome&pbk=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ_-01234&sid=0a1b";
  const std::string profile_ = std::string("#quorvelin-candidate=a\n#quorvelin-egress=a-egress\n") + kUri + "\n";
  const std::string options_ =
      std::string(R"({"routeMode":"rule","rulePackagePath":")") + QV_ROUTER_PACK + "\"}";

  // The profile's own start configuration, without the egress check so the
  // start dials nothing, and with network changes applied at once.
  runtime::StartConfig config() const {
    auto made = runtime::profile_start_config(profile_, std::nullopt, options_, false);
    EXPECT_TRUE(made.has_value());
    runtime::StartConfig config = made->config;
    config.verification.reset();
    config.network_change = {true, 0ms};
    return config;
  }
};

TEST_F(RoutedConcurrency, EveryCallFromManyThreadsWhileTheConnectionRunsAndStops) {
  Pair pair;
  auto handle = start(config(), pair.engine);
  ASSERT_TRUE(handle.has_value()) << runtime::start_error_code(handle.error());
  ASSERT_NE(find_entry(*handle)->routing_control, nullptr);

  const std::string update_failure = error_code_of(update_connection(*handle, profile_, std::nullopt, options_, 0));
  EXPECT_EQ(update_failure, "connection_failed");

  std::atomic<bool> stopping{false};
  std::atomic<int> rounds{0};
  std::atomic<int> ended{0};
  struct Ended {
    std::atomic<int>& count;
    ~Ended() { count.fetch_add(1); }
  };
  auto running_or_gone = [&](bool ok) {
    // Before the stop every call is taken; after it, refusals are fine.
    if (!stopping.load()) {
      EXPECT_TRUE(ok);
    }
  };
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    Ended end{ended};
    for (int i = 0; !stopping.load() || i < 40; ++i) {
      const auto status = json::parse(status_json(*handle));
      if (!status.value("ok", false)) break;
      EXPECT_EQ(status["candidateId"], "a");
      rounds.fetch_add(1);
    }
  });
  callers.emplace_back([&] {
    Ended end{ended};
    for (int i = 0; !stopping.load() || i < 40; ++i) {
      running_or_gone(set_route_mode(*handle, i % 2 ? "global" : "rule"));
      if (stopping.load() && !set_route_mode(*handle, "rule")) break;
      rounds.fetch_add(1);
    }
  });
  callers.emplace_back([&] {
    Ended end{ended};
    for (int i = 0; !stopping.load() || i < 20; ++i) {
      running_or_gone(network_changed(*handle));
      if (stopping.load() && !network_changed(*handle)) break;
      rounds.fetch_add(1);
    }
  });
  callers.emplace_back([&] {
    Ended end{ended};
    for (int i = 0; i < 3; ++i) {
      const std::string code = error_code_of(update_connection(*handle, profile_, std::nullopt, options_, 0));
      if (!stopping.load()) {
        EXPECT_EQ(code, update_failure);
      }
      rounds.fetch_add(1);
    }
  });
  while (rounds.load() < 60 && ended.load() < static_cast<int>(callers.size())) std::this_thread::yield();
  EXPECT_GE(rounds.load(), 60);
  stopping.store(true);
  EXPECT_TRUE(stop(*handle));
  for (auto& caller : callers) caller.join();
  EXPECT_TRUE(pair.engine_closed());
  EXPECT_EQ(error_code_of(status_json(*handle)), "invalid_handle");
}

}  // namespace
}  // namespace qc::registry
