// The candidate race over timed stand-in preparations on a real event loop.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/candidate_race.h"

namespace qc::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Shared by every preparation of one run. live counts those running now, peak is the highest live
// ever reached, and started is how many bodies began.
struct Tracker {
  int live = 0;
  int peak = 0;
  int started = 0;
};

// Ends after `after` with `outcome` (a StartError index, or -1 for success
// with `id`, or -2 for a fault), counting how many run at once.
asio::awaitable<Expected<std::string, StartError>> prepare(std::shared_ptr<Tracker> tracker, std::string id,
                                                           std::chrono::milliseconds after, int outcome) {
  // The awaitable is lazy, so started counts only the preparations race_first actually ran, not
  // those merely built.
  ++tracker->started;
  tracker->peak = std::max(tracker->peak, ++tracker->live);
  // The destructor runs on every exit: success, error, the thrown fault, or destruction while
  // suspended on the timer. live therefore returns to 0 only when nothing is still in flight.
  struct Leave {
    Tracker& t;
    ~Leave() { --t.live; }
  } leave{*tracker};
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
  if (outcome == -2) throw std::runtime_error("preparation fault");
  if (outcome >= 0) co_return unexpected(static_cast<StartError>(outcome));
  co_return id;
}

// A single-threaded io_context and a fresh tracker per run. make builds lazy awaitables that all
// share that tracker.
struct RaceRun {
  asio::io_context context{1};
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();

  struct Spec {
    std::string id;
    std::chrono::milliseconds after;
    int outcome;
  };
  std::vector<asio::awaitable<Expected<std::string, StartError>>> make(const std::vector<Spec>& specs) {
    std::vector<asio::awaitable<Expected<std::string, StartError>>> out;
    for (const auto& spec : specs) out.push_back(prepare(tracker, spec.id, spec.after, spec.outcome));
    return out;
  }
};

TEST(CandidateRaceTest, FirstSuccessWinsAndTheRestJoinLater) {
  RaceRun run;
  // Three candidates; the second finishes first, the first succeeds later.
  const std::vector<RaceRun::Spec> specs = {{"first", 150ms, -1}, {"second", 20ms, -1}, {"third", 60ms, 4}};
  auto future = asio::co_spawn(
      run.context,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        // The 5 s deadline is far beyond the 150 ms slowest preparation, so only outcomes, not the
        // deadline, decide this run.
        auto won = co_await race_first<std::string>(run.make(specs), Clock::now() + 5s);
        std::vector<std::string> order;
        if (!won) co_return order;
        order.push_back(won->winner);
        // Failed outcomes are skipped, so "third" (connection_failed) never appears and only the
        // later success "first" is appended.
        while (auto next = co_await won->remaining->next()) {
          if (*next && (*next)->has_value()) order.push_back(***next);
        }
        co_return order;
      },
      asio::use_future);
  run.context.run();
  EXPECT_EQ(future.get(), (std::vector<std::string>{"second", "first"}));
}

TEST(CandidateRaceTest, FailureOutcomes) {
  const int mismatch = static_cast<int>(StartError::exit_country_mismatch);
  const int failed = static_cast<int>(StartError::connection_failed);
  const int egress = static_cast<int>(StartError::egress_verification_failed);
  // The table expects exit_country_mismatch to win over other failures, a fault and an empty list
  // to give connection_failed, and a success still pending at the 200 ms deadline to give
  // startup_timed_out.
  struct Case {
    std::vector<RaceRun::Spec> specs;
    StartError expected;
  } cases[] = {
      {{{"a", 10ms, failed}, {"b", 20ms, mismatch}, {"c", 5ms, egress}}, StartError::exit_country_mismatch},
      {{{"a", 10ms, failed}, {"b", 20ms, -2}, {"c", 5ms, egress}}, StartError::connection_failed},
      {{}, StartError::connection_failed},
      {{{"slow", 10s, -1}, {"a", 5ms, failed}}, StartError::startup_timed_out},
  };
  for (auto& c : cases) {
    RaceRun run;
    auto future = asio::co_spawn(
        run.context,
        [&]() -> asio::awaitable<Expected<RaceWin<std::string>, StartError>> {
          co_return co_await race_first<std::string>(run.make(c.specs), Clock::now() + 200ms);
        },
        asio::use_future);
    run.context.run();
    auto result = future.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(run.tracker->live, 0);  // whatever still ran was aborted
  }
}

TEST(CandidateRaceTest, AtMostSixtyFourRunAtOnceAndAllGetTheirTurn) {
  RaceRun run;
  std::vector<RaceRun::Spec> specs;
  // 149 candidates fail with connection_failed and only the last succeeds, so a win requires every
  // queued candidate to get its turn.
  for (int i = 0; i < 150; ++i) specs.push_back({"c" + std::to_string(i), 5ms, i == 149 ? -1 : 4});
  auto future = asio::co_spawn(
      run.context,
      [&]() -> asio::awaitable<Expected<RaceWin<std::string>, StartError>> {
        co_return co_await race_first<std::string>(run.make(specs), Clock::now() + 10s);
      },
      asio::use_future);
  run.context.run();
  auto result = future.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->winner, "c149");
  EXPECT_EQ(run.tracker->started, 150);
  // Exactly 64 proves the cap is both reached and never exceeded.
  EXPECT_EQ(run.tracker->peak, 64);
}

}  // namespace
}  // namespace qc::runtime
