/*
 * Tests with_timeout and Interval, each body a coroutine handed to run. with_timeout must return a
 * value that arrives in time, and on expiry yield no value only after the cancelled operation has
 * unwound. It must also pass through exceptions the operation throws, and turn an outer
 * cancellation into a fault rather than TimedOut. Interval must tick at once first and, after a
 * stall, give one late tick and then keep to its original schedule.
 */
#include "kit/interval.h"
#include "kit/notifier.h"
#include "kit/time_limit.h"

#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>

#include "kit_test_util.h"

namespace qc::kit {
namespace {

namespace asio = boost::asio;
using namespace testing;
using Clock = std::chrono::steady_clock;

TEST(TimeLimit, ValueInTimeTimeoutCancelsTheOperationAndFaultsPropagate) {
  run([]() -> asio::awaitable<void> {
    auto quick = co_await with_timeout(1s, []() -> asio::awaitable<int> {
      co_await sleep_for(1ms);
      co_return 5;
    }());
    CO_ASSERT_TRUE(quick);
    EXPECT_EQ(*quick, 5);

    bool unwound = false;
    auto started = Clock::now();
    // Nobody notifies this Notifier, so only the 20ms limit can end the wait; unwound must already
    // be true when with_timeout returns, so the frame is gone by then.
    auto slow = co_await with_timeout(20ms, [](bool* flag) -> asio::awaitable<void> {
      UnwindFlag guard{flag};
      Notifier never;
      co_await never.async_notified(asio::use_awaitable);
    }(&unwound));
    EXPECT_FALSE(slow);
    EXPECT_TRUE(unwound) << "the operation has unwound before the result";
    // The loose 5s bound only shows the limit, not the never-completing wait, ended the call.
    EXPECT_LT(Clock::now() - started, 5s);

    bool thrown = false;
    try {
      (void)co_await with_timeout(1s, []() -> asio::awaitable<void> {
        // The throw comes before co_return, so with_timeout sees the operation finish first with a
        // fault and rethrows it.
        throw std::runtime_error("inner");
        co_return;
      }());
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
  });
}

TEST(TimeLimit, OuterCancellationIsNotATimeout) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::cancellation_signal signal;
    std::exception_ptr fault;
    bool finished = false;
    // The terminal signal cancels the whole parallel group; the timer then finishes with an error,
    // so TimedOut is never chosen and the operation's fault is rethrown to this handler.
    asio::co_spawn(executor, with_timeout(1h, sleep_for(1h)),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Expected<void, TimedOut>) {
                     fault = e;
                     finished = true;
                   }));
    co_await sleep_for(5ms);
    signal.emit(asio::cancellation_type::terminal);
    co_await sleep_for(10ms);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(fault != nullptr);
  });
}

TEST(Interval, FirstTickImmediateAndMissedTicksSkipped) {
  run([]() -> asio::awaitable<void> {
    const auto period = 200ms;
    Interval interval(co_await asio::this_coro::executor, period);
    auto start = Clock::now();
    co_await interval.tick();
    EXPECT_LT(Clock::now() - start, 100ms);
    // Stall the loop past three ticks: one late tick comes at once, then the
    // schedule resumes on its original grid (not a burst, not a reset).
    std::this_thread::sleep_for(700ms);
    co_await interval.tick();
    auto late = Clock::now();
    co_await interval.tick();
    auto gap = Clock::now() - late;
    // With a 200ms period the first tick is near 0, the 700ms stall passes the 200, 400 and 600
    // marks, the late tick comes near 700, and the next grid mark at 800 leaves a gap near 100ms.
    EXPECT_GE(gap, 40ms) << "missed ticks must not come in a burst";
    EXPECT_LE(gap, 190ms) << "the next tick stays on the original grid";
  });
}

}  // namespace
}  // namespace qc::kit
