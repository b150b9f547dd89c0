/*
 * Tests the coroutine synchronisation types. Notifier keeps at most one wake-up from notify_one
 * and none from notify_waiters, wake-ups on one loop run in order, Semaphore serves waiters first
 * come first served with permits that return on release or destruction, and AsyncMutex excludes
 * holders. Racing a wait against a timer shows when the wait did not complete. The cross-thread
 * tests give each thread its own io_context sharing one primitive, and check counts after joining.
 */
#include "kit/async_mutex.h"
#include "kit/notifier.h"
#include "kit/select.h"
#include "kit/semaphore.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>

#include "kit_test_util.h"

namespace qc::kit {
namespace {

namespace asio = boost::asio;
using namespace testing;

TEST(Notifier, NotifyOneStoresOneWakeupAndNotifyWaitersStoresNone) {
  run([]() -> asio::awaitable<void> {
    Notifier notifier;
    notifier.notify_one();
    notifier.notify_one();  // still one stored wake-up
    // The stored wake-up lets this await return without any further notify.
    co_await notifier.async_notified(asio::use_awaitable);

    asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
    auto race_ex1 = co_await asio::this_coro::executor;
    // With nothing stored, the 30 ms timer wins as index 1 and the losing wait is cancelled with
    // operation_aborted.
    auto [order, wait_error, timer_error] =
        co_await race(race_ex1, notifier.async_notified(asio::deferred), timer.async_wait(asio::deferred));
    EXPECT_EQ(order[0], 1u) << "only one wake-up may be stored";
    EXPECT_EQ(wait_error, asio::error::operation_aborted);

    // notify_waiters only wakes tasks already waiting, so the next wait loses to the timer again.
    notifier.notify_waiters();  // nobody waits: nothing stored
    asio::steady_timer timer2(co_await asio::this_coro::executor, 30ms);
    auto race_ex2 = co_await asio::this_coro::executor;
    auto [order2, e2, t2] = co_await race(race_ex2, notifier.async_notified(asio::deferred), timer2.async_wait(asio::deferred));
    EXPECT_EQ(order2[0], 1u);
  });
}

TEST(Notifier, WakesEveryWaiterAcrossThreadsAndForgetsCancelledOnes) {
  asio::io_context context;
  Notifier notifier;
  std::atomic<int> woken{0};
  // These three tasks are spawned before the context runs and start waiting once run_on drives it.
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
      co_await notifier.async_notified(asio::use_awaitable);
      ++woken;
    }, asio::detached);
  }
  // A cancelled wait must not swallow a later notify_one.
  run_on(context, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    auto race_ex3 = co_await asio::this_coro::executor;
    // This fourth wait loses to the 10 ms timer and is withdrawn, so notify_waiters from another
    // thread must wake exactly the three others.
    co_await race(race_ex3, notifier.async_notified(asio::deferred), timer.async_wait(asio::deferred));
    std::thread([&] { notifier.notify_waiters(); }).join();
    co_await sleep_for(20ms);
    EXPECT_EQ(woken.load(), 3);
    // No waiter is left, so the wake-up is stored and the next await returns at once; that works
    // only if the cancelled wait was forgotten.
    notifier.notify_one();  // nobody waits: stored
    co_await notifier.async_notified(asio::use_awaitable);
  });
}

// Wake-ups made on a loop's own thread run one after another in one turn of
// the loop: a chain of tasks that wake each other finishes before work posted
// in between, in the order the wake-ups were made.
TEST(LoopCompletions, AChainOfWakeupsRunsInOrderBeforeWorkPostedMeanwhile) {
  asio::io_context context;
  Notifier first, second;
  std::vector<std::string> events;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    co_await first.async_notified(asio::use_awaitable);
    events.push_back("first woken");
    second.notify_one();
  }, asio::detached);
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    co_await second.async_notified(asio::use_awaitable);
    events.push_back("second woken");
  }, asio::detached);
  run_on(context, [&]() -> asio::awaitable<void> {
    // One post lets both spawned tasks reach their waits before the first notify.
    co_await asio::post(asio::use_awaitable);  // both wait now
    first.notify_one();
    // This is posted right after first.notify_one, yet it is expected after both wake-ups,
    // including the one the first task makes while it runs.
    asio::post(context, [&] { events.push_back("posted"); });
    co_await sleep_for(10ms);
    EXPECT_EQ(events, (std::vector<std::string>{"first woken", "second woken", "posted"}));
  });
}

// A completion that throws leaves the loop's run as any handler's fault does;
// the completions queued behind it still run when the loop runs again.
TEST(LoopCompletions, AThrowingCompletionStrandsNoneQueuedBehindIt) {
  asio::io_context context;
  Notifier a, b;
  bool b_woken = false;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    co_await a.async_notified(asio::use_awaitable);
    throw std::runtime_error("fault in a task");
  }, [](std::exception_ptr fault) { if (fault) std::rethrow_exception(fault); });
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    co_await b.async_notified(asio::use_awaitable);
    b_woken = true;
  }, asio::detached);
  // Both notifies happen in one handler, so b's wake-up queues behind a's throwing completion.
  asio::post(context, [&] {
    a.notify_one();
    b.notify_one();
  });
  EXPECT_THROW(context.run(), std::runtime_error);
  // A run that ended by an exception needs restart before running again; the second run still has
  // to deliver b's wake-up.
  context.restart();
  context.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(b_woken);
}

TEST(Semaphore, TryAcquireWaitInOrderAndCancelledWaitTakesNothing) {
  run([]() -> asio::awaitable<void> {
    Semaphore semaphore(2);
    // Two acquisitions succeed on a count of 2, and the third finds none left.
    auto first = semaphore.try_acquire();
    auto second = semaphore.try_acquire();
    CO_ASSERT_TRUE(first && second);
    EXPECT_FALSE(semaphore.try_acquire());

    // A wait that loses to a timer is withdrawn and takes no permit.
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    auto race_ex4 = co_await asio::this_coro::executor;
    // Both permits are held, so the timer wins and the permit slot of the result is empty.
    auto [order, error, permit, timer_error] =
        co_await race(race_ex4, semaphore.async_acquire(asio::deferred), timer.async_wait(asio::deferred));
    EXPECT_EQ(order[0], 1u);
    EXPECT_FALSE(permit.valid());

    // Waiters are served first come, first served as permits come back.
    std::vector<int> served;
    auto executor = co_await asio::this_coro::executor;
    // The tasks are spawned in order 0, 1, 2 and each holds its permit for 1 ms, so the served
    // order shows FIFO hand-out.
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(executor, [&, i]() -> asio::awaitable<void> {
        auto held = co_await semaphore.acquire();
        served.push_back(i);
        co_await sleep_for(1ms);
      }, asio::detached);
    }
    co_await sleep_for(5ms);
    EXPECT_TRUE(served.empty());
    // One permit is returned by destroying it and the other by an explicit release.
    first.reset();
    second->release();
    co_await sleep_for(50ms);
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
    // Once all three tasks have finished, their permits are back, so the count is 2 again.
    EXPECT_EQ(semaphore.available(), 2u);
  });
}

// 4 threads × 4 tasks × 200 acquisitions; peak records the most holders seen at once, through a
// compare-exchange loop that only ever raises it.
TEST(Semaphore, NeverMoreHoldersThanPermitsAcrossThreads) {
  Semaphore semaphore(3);
  std::atomic<int> holders{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      asio::io_context context;
      for (int task = 0; task < 4; ++task) {
        asio::co_spawn(context, [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 200; ++i) {
            auto permit = co_await semaphore.acquire();
            int now = ++holders;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Yielding while holding the permit lets the other tasks on this thread try to acquire
            // meanwhile.
            co_await asio::post(asio::use_awaitable);
            --holders;
          }
          ++done;
        }, asio::detached);
      }
      context.run_for(std::chrono::seconds(30));
    });
  }
  for (auto& thread : threads) thread.join();
  // 16 is 4 threads × 4 tasks, each finishing all its iterations within 30 s.
  EXPECT_EQ(done.load(), 16);
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(semaphore.available(), 3u);
}

TEST(AsyncMutex, ExcludesTasksOnSeveralThreads) {
  AsyncMutex mutex;
  long counter = 0;  // guarded only by the async mutex: TSan checks the hand-over
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      asio::io_context context;
      for (int task = 0; task < 2; ++task) {
        asio::co_spawn(context, [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 300; ++i) {
            // Reading, yielding, then writing back would lose increments if two holders
            // overlapped; the expected total is 4 × 2 × 300 = 2400.
            auto guard = co_await mutex.lock();
            long before = counter;
            co_await asio::post(asio::use_awaitable);  // yield while holding the lock
            counter = before + 1;
          }
        }, asio::detached);
      }
      context.run_for(std::chrono::seconds(30));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 4 * 2 * 300);
  // With every guard gone, the mutex has to be free.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace qc::kit
