/*
 * Runs run_monitor and its helpers against a scripted pool and prober on an io_context, checking
 * the switch path, idling, the off scope, spawning under a held lock, probe-round ordering and
 * cancellation, and when a watch spec exists. FakePool moves its virtual clock 15 s on each
 * samples_since call, so every evaluation sees later time while the monitor's timer runs at the
 * real 10 ms floor. Tests drive the loop with run_until and end a monitor by notifying the pool's
 * interrupt notifier, which completes interrupted().
 */
#include "reselect/reselect_monitor.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "kit/notifier.h"
#include "support/run_with_limit.h"

namespace qc::reselect {
namespace {

namespace asio = boost::asio;

struct Sample {
  std::uint64_t index;
  std::uint64_t at_ms;
  std::uint32_t duration_ms;
  bool success;
};

// Holds what the monitor reports; scope starts at 4 so a test can tell it was never written.
struct Status {
  std::uint8_t scope = 4;
  bool idle = false;
  std::uint32_t switches = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_switch;
  std::string last_probe;
  void record_switch(std::uint64_t, std::uint64_t from, std::uint64_t to) {
    ++switches;
    last_switch = {from, to};
  }
  void record_probe(const char* text, std::uint64_t) { last_probe = text; }
};

// A pool on a virtual clock: every evaluation is 15 s after the previous one.
// The active candidate 0 is slow while `slow` holds.
struct FakePool {
  std::uint64_t now = 0;
  std::uint32_t generation = 0;
  std::size_t active = 0;
  bool slow = true;
  bool traffic = true;
  Status status;
  kit::Notifier sample_recorded;
  kit::Notifier interrupt;

  std::uint64_t now_ms() const { return now; }
  std::uint32_t network() const { return generation; }
  std::size_t active_index() const { return active; }
  // Ignores the cutoff: while traffic is on it gives six samples for the active candidate at the
  // current time, 3000 ms when slow and 50 ms otherwise.
  std::vector<Sample> samples_since(std::uint64_t) {
    std::vector<Sample> out;
    if (traffic) {
      for (int i = 0; i < 6; ++i) out.push_back({active, now, slow ? 3000u : 50u, true});
    }
    now += 15'000;  // the next evaluation's time
    return out;
  }
  asio::awaitable<void> next_sample() {
    co_await sample_recorded.async_notified(asio::use_awaitable);
  }
  asio::awaitable<void> interrupted() { co_await interrupt.async_notified(asio::use_awaitable); }
  // Refuses a stale generation, a from that is no longer active, or a target outside the two
  // candidates.
  bool switch_active(std::uint32_t gen, std::size_t from, std::size_t to) {
    if (gen != generation || from != active || to >= 2) return false;
    active = to;
    return true;
  }
  template <class F>
  void update_reselect_status(F&& change) {
    change(status);
  }
};

struct FakeProber {
  asio::awaitable<ProbeOutcome> probe(std::uint64_t index) {
    // Only candidate 1 passes, so each round ranks it above the failing active 0.
    co_return ProbeOutcome{index, index == 1, 100};
  }
};

WatchSpec quick_spec() {
  WatchSpec spec;
  spec.scope = ReselectScope::any;
  spec.parameters.tick_ms = 1;  // runs at the 10 ms floor
  // No sustain or startup dwell, so the first slow evaluation probes.
  spec.parameters.sustain_ms = 0;
  spec.parameters.startup_dwell_ms = 0;
  return spec;
}

// Two candidates with different egress and no country, which the any scope lets contend.
auto two_metas() {
  return [] { return std::vector<CandidateMeta>{{"a", {}}, {"b", {}}}; };
}

using qc::testing::run_until;

TEST(ReselectMonitor, SlowActiveIsReplacedAfterConfirmationAndMonitorEndsOnInterrupt) {
  asio::io_context io;
  auto pool = std::make_shared<FakePool>();
  bool ended = false;
  // The completion handler sets ended on any exit, normal or by exception.
  asio::co_spawn(io, run_monitor(quick_spec(), std::make_shared<FakeProber>(), pool, two_metas()),
                 [&](std::exception_ptr) { ended = true; });
  // Default confirmation rounds come before the switch; the fake clock's 15 s steps let the gaps
  // between rounds pass without real waiting.
  ASSERT_TRUE(run_until(io, [&] { return pool->status.switches == 1; }));
  EXPECT_EQ(pool->active, 1u);
  EXPECT_EQ(pool->status.last_switch, (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
  EXPECT_EQ(pool->status.last_probe, "switched");
  // watch_loop writes the scope as an integer at start; the any scope is expected as 3.
  EXPECT_EQ(pool->status.scope, 3);
  // Completing interrupted() must end the monitor, as the next wait checks.
  pool->interrupt.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return ended; }));
  EXPECT_EQ(pool->status.switches, 1u);  // the last status stays
}

TEST(ReselectMonitor, IdlePoolSleepsUntilNextSample) {
  asio::io_context io;
  auto pool = std::make_shared<FakePool>();
  // With no samples tick plans nothing, so the loop marks idle and waits on next_sample.
  pool->traffic = false;
  bool ended = false;
  asio::co_spawn(io, run_monitor(quick_spec(), std::make_shared<FakeProber>(), pool, two_metas()),
                 [&](std::exception_ptr) { ended = true; });
  ASSERT_TRUE(run_until(io, [&] { return pool->status.idle; }));
  const auto evaluated = pool->now;
  // 50 ms would allow several 10 ms ticks; an unmoved clock shows the loop is parked in
  // next_sample instead.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool->now, evaluated);  // no evaluation while idle
  pool->traffic = true;
  // Wakes next_sample; the loop clears idle and resets its timer before evaluating again.
  pool->sample_recorded.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return !pool->status.idle && pool->now > evaluated; }));
  pool->interrupt.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return ended; }));
}

TEST(ReselectMonitor, ScopeOffEndsAtOnce) {
  asio::io_context io;
  auto pool = std::make_shared<FakePool>();
  auto spec = quick_spec();
  spec.scope = ReselectScope::off;
  bool ended = false;
  asio::co_spawn(io, run_monitor(spec, std::make_shared<FakeProber>(), pool, two_metas()),
                 [&](std::exception_ptr) { ended = true; });
  EXPECT_TRUE(run_until(io, [&] { return ended; }));
  // run_monitor returns before watch_loop starts, so the status scope is never written.
  EXPECT_EQ(pool->status.scope, 4);
  // 5 ms is below the 10 ms floor, so monitor_period raises it to 10.
  EXPECT_EQ(monitor_period(5), std::chrono::milliseconds(10));
}

// A monitor spawned from the loop's thread while the spawner holds the lock
// its metadata source takes (as the pool's members do) must not deadlock.
TEST(ReselectMonitor, SpawnUnderTheMetadataLockFromTheLoopStartsAfterwards) {
  asio::io_context io;
  auto pool = std::make_shared<FakePool>();
  auto lock = std::make_shared<std::mutex>();
  // Each metadata read takes the mutex, as the pool's members do.
  auto metas = [lock, inner = two_metas()] {
    std::lock_guard guard(*lock);
    return inner();
  };
  bool spawned = false;
  // The spawn runs on the loop's thread with the lock held; run_monitor's opening post defers the
  // first metas() call until this handler has returned and released it.
  asio::post(io, [&] {
    std::lock_guard guard(*lock);
    asio::co_spawn(io, run_monitor(quick_spec(), std::make_shared<FakeProber>(), pool, metas), asio::detached);
    spawned = true;
  });
  ASSERT_TRUE(run_until(io, [&] { return spawned && pool->status.switches == 1; }));
  pool->interrupt.notify_one();
  // Gives the interrupt time to land; the monitor is detached, so nothing waits on its end.
  io.run_for(std::chrono::milliseconds(20));
}

// Probes that answer at different times, one that fails by throwing and one
// that hangs until it is cancelled.
struct MixedProber {
  bool hang = false;
  bool* hung_probe_unwound = nullptr;
  asio::awaitable<ProbeOutcome> probe(std::uint64_t index) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Throws before any wait; probe_into's preset failed outcome stays in that slot.
    if (index == 2) throw std::runtime_error("probe fault");
    if (index == 3 && hang) {
      // Its destructor runs when the coroutine frame is torn down, so the flag shows the hang was
      // unwound by cancellation.
      struct Unwound {
        bool* flag;
        ~Unwound() { *flag = true; }
      } unwound{hung_probe_unwound};
      timer.expires_after(std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Later plan entries answer first.
    timer.expires_after(std::chrono::milliseconds(index == 0 ? 30 : 1));
    co_await timer.async_wait(asio::use_awaitable);
    // Medians of 10 * index + 1 keep each outcome distinct.
    co_return ProbeOutcome{index, true, static_cast<std::uint32_t>(10 * index + 1)};
  }
};

TEST(ReselectMonitor, ProbeRoundKeepsPlanOrderCountsAThrowingProbeAsFailedAndAbortsItsProbesWithIt) {
  asio::io_context io;
  auto prober = std::make_shared<MixedProber>();
  std::optional<std::vector<ProbeOutcome>> outcomes;
  // The round holds its plan by reference: the plans outlive it.
  const std::vector<std::uint64_t> plan{0, 2, 1};
  const std::vector<std::uint64_t> hanging_plan{3, 1};
  // The handler keeps the result only when the round finished without an exception.
  asio::co_spawn(io, detail::probe_round(prober, plan), [&](std::exception_ptr fault, auto result) {
    if (!fault) outcomes = std::move(result);
  });
  ASSERT_TRUE(run_until(io, [&] { return outcomes.has_value(); }));
  ASSERT_EQ(outcomes->size(), 3u);
  // Order stays 0, 2, 1 although 0 answers last after its 30 ms wait.
  const std::uint64_t indexes[] = {0, 2, 1};
  const bool passed[] = {true, false, true};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*outcomes)[i].index, indexes[i]) << i;
    EXPECT_EQ((*outcomes)[i].passed, passed[i]) << i;
  }

  // A round that is cancelled takes its hanging probe down with it.
  bool unwound = false;
  prober->hang = true;
  prober->hung_probe_unwound = &unwound;
  asio::cancellation_signal cancel;
  bool ended = false;
  io.restart();  // the first round left the loop out of work, which stopped it
  asio::co_spawn(io, detail::probe_round(prober, hanging_plan),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { ended = true; }));
  // Candidate 1 answers within 20 ms while 3 still hangs, so the round cannot end yet.
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ended);
  // Terminal cancellation of the round must reach the hanging probe; the test waits for both the
  // round's handler and the probe's unwinding.
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return ended && unwound; })) << "ended " << ended << " unwound " << unwound;
}

TEST(ReselectMonitor, WatchSpecNeedsEnabledScopeAndVerification) {
  runtime::ReselectSettings settings;
  settings.enabled = true;
  settings.main_scope = ReselectScope::country;
  settings.extra_scope = ReselectScope::off;
  // Any verification config serves; the spec carries it over unchanged.
  const runtime::VerificationConfig check{"trace.test", 80, "/trace"};
  const auto main = reselect_watch_spec(settings, true, check);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->scope, ReselectScope::country);
  EXPECT_EQ(main->verification, check);
  EXPECT_FALSE(reselect_watch_spec(settings, false, check));      // extra scope off
  EXPECT_FALSE(reselect_watch_spec(settings, true, std::nullopt));  // no egress check
  settings.enabled = false;
  // With reselection disabled there is no spec, whatever the scopes.
  EXPECT_FALSE(reselect_watch_spec(settings, true, check));
}

}  // namespace
}  // namespace qc::reselect
