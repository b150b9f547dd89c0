// The connection lifecycle driven through a fake preparation and data plane:
// deadlines, cancellation, failure codes, descriptor ownership, stop, thread
// names, network changes and route modes, and a start/stop soak.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_connection.h"
#include "registry/cancellations.h"
#include "descriptor_pair.h"
#include "registry/connections.h"
#include "registry/ffi_socket_protector.h"
#include "registry/lifecycle.h"

namespace qc::registry {
namespace {

using testing::config_for;
using testing::count_entries;
using testing::fd_open;
using testing::Pair;

using namespace std::chrono_literals;
using runtime::StartError;
using Clock = std::chrono::steady_clock;


// Parses the registry's JSON status. For a handle that is no longer registered, it holds an error
// object with code invalid_handle.
nlohmann::json status_of(std::uint64_t handle) { return nlohmann::json::parse(status_json(handle)); }

StartResult start(const runtime::StartConfig& config, int fd,
                  contract::CancellationToken token = contract::CancellationToken()) {
  // Starts with an empty protection callback and, unless one is given, a token that the test never
  // cancels.
  return start_config_fd(config, fd, ProtectionCallback{}, std::move(token));
}

class LifecycleTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so every test here starts through fake_prepare; QV_ROUTER_PACK is the
  // test rule pack's path.
  static void SetUpTestSuite() { testing::install_fake_preparation(QV_ROUTER_PACK); }
};

TEST_F(LifecycleTest, ReadyConnectionRunsNamedThreadAndStopsCleanly) {
  Pair pair;
  auto handle = start(config_for("ready"), pair.engine);
  ASSERT_TRUE(handle.has_value());
  EXPECT_NE(*handle, 0u);

  auto status = status_of(*handle);
  EXPECT_EQ(status["phase"], "running");
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["candidateId"], "direct");
  EXPECT_EQ(status["pools"], nlohmann::json::array());
  EXPECT_EQ(status["reselect"], nullptr);
  EXPECT_EQ(status["routeMode"], nullptr);

  // The connection thread carries the handle in its (cut) name.
  std::string expected = ("quorcore-" + std::to_string(*handle)).substr(0, 15);
  bool found = false;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      // Each task's comm file holds its thread name, which Linux cuts to 15 characters; this is
      // why the expected name is cut too.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      found |= name == expected;
    }
    ::closedir(d);
  }
  EXPECT_TRUE(found) << expected;

  // The peer's send succeeds while the engine's end is open. Once stop returns, the end is already
  // closed, so stop waits for the connection to finish.
  EXPECT_FALSE(pair.engine_closed());
  EXPECT_TRUE(stop(*handle));
  EXPECT_TRUE(pair.engine_closed());
  EXPECT_FALSE(fd_open(pair.engine));
  // The handle is removed once stopped, so a second stop finds nothing.
  EXPECT_FALSE(stop(*handle));
  EXPECT_EQ(status_of(*handle)["error"]["code"], "invalid_handle");
}

TEST_F(LifecycleTest, PreparationFailuresPassThroughAndCloseTheDescriptor) {
  struct Case {
    std::string script;
    StartError expected;
  } cases[] = {
      {"fail:5", StartError::egress_verification_failed},
      {"fail:6", StartError::exit_country_mismatch},
      {"fail:4", StartError::connection_failed},
      {"throw", StartError::internal},
  };
  // Each "fail:<n>" casts n to StartError, so every case pairs an index with its named value;
  // "throw" shows that an exception inside preparation becomes internal.
  for (const auto& c : cases) {
    Pair pair;
    auto handle = start(config_for(c.script), pair.engine);
    ASSERT_FALSE(handle.has_value()) << c.script;
    EXPECT_EQ(handle.error(), c.expected) << c.script;
    // A failed start still closes the descriptor it was given.
    EXPECT_TRUE(pair.engine_closed()) << c.script;
  }
}

TEST_F(LifecycleTest, RefusedBeforeAThreadStarts) {
  // Comparing thread counts before and after shows that none of these refusals started a
  // connection thread.
  const int threads = count_entries("/proc/self/task");
  {
    Pair pair;
    contract::CancellationToken cancelled;
    // A token cancelled before start is reported as startup_timed_out.
    cancelled.cancel();
    auto handle = start(config_for("ready"), pair.engine, cancelled);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), StartError::startup_timed_out);
    EXPECT_TRUE(pair.engine_closed());
  }
  // Waits of 99 and 60001 are refused, while 300 and 60000 are accepted elsewhere in this file.
  for (std::uint64_t wait : {99u, 60001u}) {
    Pair pair;
    auto handle = start(config_for("ready", wait), pair.engine);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), StartError::invalid_configuration);
    EXPECT_TRUE(pair.engine_closed());
  }
  {
    Pair pair;
    auto config = config_for("ready");
    // Protection is required, but start passes an empty ProtectionCallback, so the start is
    // refused.
    config.require_socket_protection = true;
    auto handle = start(config, pair.engine);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), StartError::socket_protection_required);
    EXPECT_TRUE(pair.engine_closed());
  }
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
}

TEST_F(LifecycleTest, StartupDeadlineAndCancellationEndAHangingPreparation) {
  {
    Pair pair;
    auto begin = Clock::now();
    // The hanging script meets a 300 ms deadline, and start must not return before it.
    auto handle = start(config_for("hang", 300), pair.engine);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), StartError::startup_timed_out);
    EXPECT_GE(Clock::now() - begin, 300ms);
    EXPECT_TRUE(pair.engine_closed());
  }
  {
    Pair pair;
    // The cancellation is registered under an id. The other thread cancels by that id after 100 ms
    // while start blocks on the matching token.
    auto id = new_start_cancellation();
    auto token = *find_start_cancellation(id);
    std::thread canceller([id] {
      std::this_thread::sleep_for(100ms);
      cancel_start(id);
    });
    auto begin = Clock::now();
    auto handle = start(config_for("hang", 60000), pair.engine, token);
    auto took = Clock::now() - begin;
    canceller.join();
    // Released only after start has returned and the canceller has joined.
    release_start_cancellation(id);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), StartError::startup_timed_out);
    EXPECT_LT(took, 30s);  // far below the 60 s wait: the cancel ended it
    EXPECT_TRUE(pair.engine_closed());
  }
}

TEST_F(LifecycleTest, UnregistrableDescriptorFailsSetupAndIsClosed) {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);  // epoll refuses it
  ASSERT_GE(fd, 0);
  // The fake refuses the non-socket and closes it; start reports the empty task as
  // runtime_setup_failed.
  auto handle = start(config_for("ready"), fd);
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error(), StartError::runtime_setup_failed);
  EXPECT_FALSE(fd_open(fd));
}

TEST_F(LifecycleTest, DataPlaneFailureStaysRegisteredAsFailedUntilStopped) {
  Pair pair;
  auto handle = start(config_for("ready"), pair.engine);
  ASSERT_TRUE(handle.has_value());
  // The datagram "fail" lets the fake's read loop win the race, so the connection ends as a
  // failure.
  ASSERT_EQ(::send(pair.peer, "fail", 4, 0), 4);
  nlohmann::json status;
  // Polls up to 200 times, 10 ms apart (about two seconds), for the phase to leave running.
  for (int i = 0; i < 200; ++i) {
    status = status_of(*handle);
    if (status["phase"] != "running") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["error"],
            (nlohmann::json{{"code", "connection_failed"},
                            {"message", "QuorCore could not establish the selected endpoint"}}));
  // A failed connection refuses network changes but stays registered, so stop still succeeds and
  // closes the descriptor.
  EXPECT_FALSE(network_changed(*handle));
  EXPECT_TRUE(stop(*handle));
  EXPECT_TRUE(pair.engine_closed());
}

TEST_F(LifecycleTest, NetworkChangeTellsEachPoolOnceAndResetsTheDataPlane) {
  Pair pair;
  auto handle = start(config_for("pools"), pair.engine);
  ASSERT_TRUE(handle.has_value());
  auto world = testing::last_world();
  // A change reported from the loop's own thread (inside a pool's renewal)
  // must neither deadlock nor be lost.
  world.main_members->on_network_changed = [h = *handle] { EXPECT_TRUE(network_changed(h)); };

  // With a settle delay of 0, this call applies one change. The main pool's callback then reports
  // a second change from the loop thread, so every count below is 2.
  EXPECT_TRUE(network_changed(*handle));
  // The main pool is both a listed pool and the identity's members: once per change.
  EXPECT_EQ(world.main_members->network_changes, 2);
  EXPECT_EQ(world.extra_members->network_changes, 2);
  EXPECT_EQ(world.main_members->session_closes, 2);
  // The data plane's reset generation advances once per applied change.
  EXPECT_EQ(world.network_reset->generation(), 2u);
  EXPECT_EQ(status_of(*handle)["networkChanges"], 2);
  EXPECT_TRUE(stop(*handle));
}

TEST_F(LifecycleTest, NetworkChangesSettleToTheLastOfABurst) {
  Pair pair;
  auto config = config_for("pools");
  // Three changes 50 ms apart all fall within the 300 ms settle delay; the test expects them to
  // fold into one application.
  config.network_change.settle_delay = 300ms;
  auto handle = start(config, pair.engine);
  ASSERT_TRUE(handle.has_value());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(network_changed(*handle));
    std::this_thread::sleep_for(50ms);
  }
  // Read 50 ms after the last change, still inside the settle delay.
  EXPECT_EQ(status_of(*handle)["networkChanges"], 0);
  // Waits up to about three seconds for the single application.
  for (int i = 0; i < 300 && status_of(*handle)["networkChanges"] == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(400ms);  // a second application would have come by now
  EXPECT_EQ(status_of(*handle)["networkChanges"], 1);
  EXPECT_EQ(testing::last_world().network_reset->generation(), 1u);
  EXPECT_TRUE(stop(*handle));

  Pair off_pair;
  auto off = config_for("ready");
  // With network changes disabled, network_changed returns false and nothing is counted.
  off.network_change.enabled = false;
  auto off_handle = start(off, off_pair.engine);
  ASSERT_TRUE(off_handle.has_value());
  EXPECT_FALSE(network_changed(*off_handle));
  EXPECT_EQ(status_of(*off_handle)["networkChanges"], 0);
  EXPECT_TRUE(stop(*off_handle));
}

TEST_F(LifecycleTest, RouteModeSwitchesTheRunningRouter) {
  Pair pair;
  auto handle = start(config_for("router"), pair.engine);
  ASSERT_TRUE(handle.has_value());
  // A start that carries a router reports mode "rule" from the beginning.
  EXPECT_EQ(status_of(*handle)["routeMode"], "rule");
  // The mode text must match exactly: wrong case, a trailing space and empty text are all refused.
  for (const char* refused : {"Global", "global ", "", "RULE"}) EXPECT_FALSE(set_route_mode(*handle, refused));
  EXPECT_TRUE(set_route_mode(*handle, "global"));
  EXPECT_EQ(status_of(*handle)["routeMode"], "global");
  EXPECT_TRUE(set_route_mode(*handle, "rule"));
  EXPECT_EQ(status_of(*handle)["routeMode"], "rule");
  EXPECT_TRUE(stop(*handle));
  // After stop the handle is gone, so setting a mode fails.
  EXPECT_FALSE(set_route_mode(*handle, "rule"));

  Pair plain;
  auto without_router = start(config_for("ready"), plain.engine);
  ASSERT_TRUE(without_router.has_value());
  // Without a router there is nothing to switch, so any mode is refused.
  EXPECT_FALSE(set_route_mode(*without_router, "global"));
  EXPECT_TRUE(stop(*without_router));
}

TEST_F(LifecycleTest, HundredStartStopCyclesLeakNoDescriptorsOrThreads) {
  // Warm up once so lazily made process-wide state is not counted.
  {
    Pair pair;
    auto handle = start(config_for("ready"), pair.engine);
    ASSERT_TRUE(handle.has_value());
    stop(*handle);
  }
  const int fds = count_entries("/proc/self/fd");
  const int threads = count_entries("/proc/self/task");
  // Descriptors opened after each cycle take the numbers just freed; a second
  // close of a stale number would hit one of them.
  std::vector<int> sentinels;
  for (int i = 0; i < 100; ++i) {
    Pair pair;
    // Cycles 9, 19, …, 99 fail preparation, so failed starts are checked for closing their
    // descriptor too.
    auto handle = start(config_for(i % 10 == 9 ? "fail:4" : "ready"), pair.engine);
    if (handle) {
      ASSERT_TRUE(stop(*handle));
    }
    ASSERT_TRUE(pair.engine_closed());
    // Opened on cycles 0, 10, …, 90, giving ten sentinels. Each takes a number the cycle just
    // freed, so a stale close by the engine would leave one of them closed.
    if (i % 10 == 0) sentinels.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  for (int fd : sentinels) {
    EXPECT_TRUE(fd_open(fd));
    ::close(fd);
  }
  // The sentinels are closed first, so both counts compare against the warmed-up baseline.
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
}

TEST(FfiSocketProtectorTest, CallbackResultDecides) {
  struct Seen {
    int calls = 0;
    std::int32_t last_fd = -1;
    std::int32_t answer = 0;
  } seen;
  auto callback = [](std::int32_t fd, void* context) -> std::int32_t {
    auto* s = static_cast<Seen*>(context);
    ++s->calls;
    s->last_fd = fd;
    return s->answer;
  };
  // The callback's int32 result decides: any nonzero value (1, 7 or -1 here) accepts, and 0
  // refuses with ProtectionRejected.
  FfiSocketProtector protector(callback, &seen);
  for (std::int32_t answer : {1, 7, -1}) {
    seen.answer = answer;
    EXPECT_TRUE(protector.protect(contract::PlatformSocket::from_fd(12)).has_value()) << answer;
  }
  EXPECT_EQ(seen.last_fd, 12);
  seen.answer = 0;
  auto refused = protector.protect(contract::PlatformSocket::from_fd(12));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), contract::RuntimeContractError::ProtectionRejected);

  const int calls = seen.calls;
  seen.answer = 1;
  // 2147483648 is one past INT32_MAX, so it cannot be passed to the int32 callback. It is refused
  // without a call, while 2147483647 still passes.
  auto too_large = protector.protect(contract::PlatformSocket{std::int64_t{2147483648}});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), contract::RuntimeContractError::ProtectionRejected);
  EXPECT_EQ(seen.calls, calls);
  EXPECT_TRUE(protector.protect(contract::PlatformSocket{std::int64_t{2147483647}}).has_value());
}

}  // namespace
}  // namespace qc::registry
