/*
 * Drives probe_candidate through table cases with a scripted measuring callable, checking the
 * returned outcome and how many measurements it asked for. Each case runs on its own io_context
 * under a two-second limit, so a measurement that never answers can only end through the probe's
 * own 20 ms timeout. The cases expect samples to be taken one after another, zero samples to still
 * take one, and the first failure or timeout to end the candidate with no median.
 */
#include "reselect/candidate_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "support/run_with_limit.h"

namespace qc::reselect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Pool {
  std::size_t count = 2;
  std::optional<int> candidate(std::uint64_t index) const {
    // Only indexes below count map to a candidate, so the case with index 5 gets nullopt and
    // expects no measurement at all.
    return index < count ? std::optional<int>(static_cast<int>(index)) : std::nullopt;
  }
};

// Answers the scripted measurements in turn; a negative entry never answers.
struct ScriptedProber {
  std::shared_ptr<std::deque<std::optional<std::chrono::milliseconds>>> script;
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  asio::awaitable<std::optional<std::chrono::nanoseconds>> operator()(int) const {
    ++*calls;
    // The front is read without an emptiness check, so each case's script must hold at least as
    // many entries as the calls it expects.
    auto next = script->front();
    script->pop_front();
    // A negative entry waits an hour, far past the 20 ms probe timeout, so its value only matters
    // if the caller stops waiting on it.
    if (next && next->count() < 0) {
      asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
      co_await forever.async_wait(asio::use_awaitable);
    }
    co_return next;
  }
};

TEST(CandidateProbe, SamplesInARowAndFirstFailureEnds) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::uint64_t index;
    std::uint64_t samples;
    std::vector<std::optional<ms>> script;
    ProbeOutcome want;
    int calls;
  } cases[] = {
      {"median of three", 1, 3, {ms(30), ms(10), ms(20)}, {1, true, 20}, 3},
      {"zero samples means one", 0, 0, {ms(7)}, {0, true, 7}, 1},
      {"failure ends the candidate", 1, 3, {ms(5), std::nullopt, ms(5)}, {1, false, 0}, 2},
      {"time-out ends the candidate", 1, 2, {ms(-1), ms(5)}, {1, false, 0}, 1},
      {"no candidate at the index", 5, 2, {}, {5, false, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReselectParameters params;
    params.probe_samples = c.samples;
    // At 20 ms the time-out case ends well inside the two-second run limit.
    params.probe_timeout_ms = 20;
    ScriptedProber prober{std::make_shared<std::deque<std::optional<ms>>>(c.script.begin(),
                                                                          c.script.end())};
    asio::io_context io;
    auto got = qc::testing::run_with_limit(io, probe_candidate(std::make_shared<const Pool>(), prober, c.index, params),
                                           2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->index, c.want.index);
    EXPECT_EQ(got->passed, c.want.passed);
    EXPECT_EQ(got->median_ms, c.want.median_ms);
    EXPECT_EQ(*prober.calls, c.calls);
  }
  // A year in milliseconds exceeds the u32 maximum, so whole_ms is expected to stop at that
  // maximum instead of wrapping.
  EXPECT_EQ(whole_ms(std::chrono::hours(24 * 365)), std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace qc::reselect
