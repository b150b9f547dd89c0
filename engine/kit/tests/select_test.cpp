/*
 * Tests race and race_until, which run several operations together on one executor: awaitables run
 * as tasks, and asio operations are passed deferred. Each returns the order in which the
 * operations finished, followed by each one's results, where an awaitable gives a fault
 * exception_ptr and a value. The helper coroutines finish after one turn of the loop, throw after
 * one turn, or sleep for a minute while an UnwindFlag shows whether their frame was destroyed. A
 * cancelled loser's fault is expected to be set.
 */
#include "kit/select.h"

#include <stdexcept>
#include <string>

#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>

#include "kit_test_util.h"

namespace qc::kit {
namespace {

namespace asio = boost::asio;
using namespace testing;

asio::awaitable<int> value_after_a_turn(int value) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return value;
}

asio::awaitable<int> fails_after_a_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("broken");
}

asio::awaitable<int> sleeps_long(bool* unwound) {
  UnwindFlag flag{unwound};
  co_await sleep_for(60s);
  co_return 0;
}

TEST(Race, AnAwaitableRunsAsATaskAndItsValueOrFaultIsHandedBackNotThrown) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 60s);
    // The result holds the finish order, then the awaitable's fault and value, then the timer's
    // error; the 60 s timer loses and is cancelled, hence operation_aborted.
    auto [order, fault, value, timer_error] =
        co_await race(executor, value_after_a_turn(7), timer.async_wait(asio::deferred));
    EXPECT_EQ(order[0], 0u);
    EXPECT_FALSE(fault);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(timer_error, asio::error::operation_aborted);

    asio::steady_timer other(executor, 60s);
    auto [failed_order, failure, unused, other_error] =
        co_await race(executor, fails_after_a_turn(), other.async_wait(asio::deferred));
    EXPECT_EQ(failed_order[0], 0u);
    CO_ASSERT_TRUE(failure);
    // The exception thrown inside the task arrives in failure instead of escaping the co_await.
    try {
      std::rethrow_exception(failure);
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "broken");
    }
    EXPECT_EQ(other_error, asio::error::operation_aborted);
  });
}

TEST(Race, ALosingAwaitableIsCancelledAndHasUnwoundWhenTheRaceEnds) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    bool unwound = false;
    asio::steady_timer timer(executor, 10ms);
    // The 10 ms timer wins as index 1, and the cancelled sleeper reports a fault; the flag shows
    // that its frame was gone before race returned.
    auto [order, fault, value, timer_error] =
        co_await race(executor, sleeps_long(&unwound), timer.async_wait(asio::deferred));
    EXPECT_EQ(order[0], 1u);
    EXPECT_FALSE(timer_error);
    EXPECT_TRUE(fault) << "the loser was cancelled";
    EXPECT_TRUE(unwound);
  });
}

// Ends the race on a `true` result or a fault; a `false` result lets the others go on.
struct EndsOnTrue {
  // none lets the remaining operations run on, while terminal cancels them.
  template <class Fault>
  asio::cancellation_type_t operator()(const Fault& fault, bool value) const {
    return fault || value ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

asio::awaitable<bool> answers_after(std::chrono::milliseconds delay, bool answer) {
  co_await sleep_for(delay);
  co_return answer;
}

asio::awaitable<bool> sleeps_long_flag(bool* unwound) {
  UnwindFlag flag{unwound};
  co_await sleep_for(60s);
  co_return true;
}

TEST(RaceUntil, AFinishedOperationThatDoesNotEndTheRaceLetsTheOthersGoOn) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    bool unwound = false;
    // The 0 ms false answer finishes first but ends nothing, the 20 ms true answer ends the race,
    // and the cancelled sleeper finishes last with its fault set.
    auto [order, early_fault, early, late_fault, late, long_fault, never] = co_await race_until(
        executor, EndsOnTrue{}, answers_after(0ms, false), answers_after(20ms, true), sleeps_long_flag(&unwound));
    EXPECT_EQ(order[0], 0u);
    EXPECT_EQ(order[1], 1u) << "the first result did not end the race";
    EXPECT_EQ(order[2], 2u);
    EXPECT_FALSE(early_fault);
    EXPECT_FALSE(early);
    EXPECT_FALSE(late_fault);
    EXPECT_TRUE(late);
    EXPECT_TRUE(long_fault) << "the third was cancelled by the second";
    EXPECT_TRUE(unwound);
  });
}

}  // namespace
}  // namespace qc::kit
