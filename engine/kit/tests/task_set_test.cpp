/*
 * Tests panic_message, which turns a caught exception into text of at most 200 characters. It also
 * tests TaskSet, which owns named coroutine tasks on one executor and reports each task's end
 * through join_next as a TaskExit with a status, optional failure text and panic text. Notifiers
 * let the tests decide when each task ends, so the expected join order does not depend on timing.
 * UnwindFlag shows that aborted or destroyed tasks had their frames torn down.
 */
#include "kit/notifier.h"
#include "kit/panic_message.h"
#include "kit/task_set.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit_test_util.h"

namespace qc::kit {
namespace {

namespace asio = boost::asio;
using namespace testing;

TEST(PanicMessage, TextOfFaults) {
  // Throws the argument and converts what was caught, so each case goes through
  // std::current_exception.
  auto text_of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return panic_message(std::current_exception());
    }
  };
  EXPECT_EQ(text_of(std::runtime_error("boom")), "boom");
  EXPECT_EQ(text_of(std::string("owned text")), "owned text");
  // A string literal is thrown as const char*; an int is not a recognised type and gives "unknown
  // panic", as a null exception_ptr does.
  EXPECT_EQ(text_of("static text"), "static text");
  EXPECT_EQ(text_of(42), "unknown panic");
  EXPECT_EQ(panic_message(nullptr), "unknown panic");
  // Cut to 200 characters, not bytes: 250 two-byte characters keep 200 (400 bytes).
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\xC3\xA9";
  // Each é takes two bytes, so 250 of them are 500 bytes; cut to 200 characters they leave 400
  // bytes.
  EXPECT_EQ(text_of(std::runtime_error(wide)).size(), 400u);
  EXPECT_EQ(text_of(std::string(300, 'x')), std::string(200, 'x'));
}

TEST(TaskSet, JoinsInOrderOfEndingWithFailuresAndFaults) {
  run([]() -> asio::awaitable<void> {
    // The test decides the order in which the tasks end, so no timing is involved.
    TaskSet tasks(co_await asio::this_coro::executor);
    auto slow_go = std::make_shared<Notifier>();
    auto failing_go = std::make_shared<Notifier>();
    auto faulting_go = std::make_shared<Notifier>();
    tasks.spawn("slow", [](std::shared_ptr<Notifier> go) -> asio::awaitable<void> {
      co_await go->async_notified(asio::use_awaitable);
    }(slow_go));
    // A task returning an optional string reports that string as its failure while still counting
    // as Completed.
    tasks.spawn("failing", [](std::shared_ptr<Notifier> go) -> asio::awaitable<std::optional<std::string>> {
      co_await go->async_notified(asio::use_awaitable);
      co_return "failing failed";
    }(failing_go));
    tasks.spawn("faulting", [](std::shared_ptr<Notifier> go) -> asio::awaitable<void> {
      co_await go->async_notified(asio::use_awaitable);
      throw std::runtime_error("bad state");
    }(faulting_go));
    EXPECT_EQ(tasks.size(), 3u);

    // Only this task is released, so join_next must yield it first whatever the spawn order.
    failing_go->notify_one();
    auto first = co_await tasks.join_next();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "failing");
    EXPECT_EQ(first->status, TaskExit::Status::Completed);
    EXPECT_EQ(first->failure, "failing failed");

    faulting_go->notify_one();
    auto second = co_await tasks.join_next();
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "faulting");
    // An exception escaping the task gives Panicked, with the exception's text in panic.
    EXPECT_EQ(second->status, TaskExit::Status::Panicked);
    EXPECT_EQ(second->panic, "bad state");

    slow_go->notify_one();
    auto third = co_await tasks.join_next();
    CO_ASSERT_TRUE(third);
    EXPECT_EQ(third->name, "slow");
    EXPECT_EQ(third->failure, std::nullopt);
    // Once every task has been joined, join_next yields nullopt and the set is empty.
    EXPECT_EQ(co_await tasks.join_next(), std::nullopt);
    EXPECT_TRUE(tasks.empty());
  });
}

TEST(TaskSet, AbortOneAbortAllAndAbortAndWait) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    TaskSet tasks(executor);
    Notifier never;
    bool timer_task_unwound = false, notifier_task_unwound = false;
    // spawn returns a handle that abort takes to end that one task.
    auto sleeper = tasks.spawn("sleeper", [](bool* flag) -> asio::awaitable<void> {
      UnwindFlag guard{flag};
      co_await sleep_for(std::chrono::hours(1));
    }(&timer_task_unwound));
    tasks.spawn("waiter", [](bool* flag, Notifier n) -> asio::awaitable<void> {
      UnwindFlag guard{flag};
      co_await n.async_notified(asio::use_awaitable);
    }(&notifier_task_unwound, never));
    co_await sleep_for(5ms);

    // The abort cancels the hour-long sleep; the task ends as Aborted, and its frame has unwound
    // by the time join_next returns it.
    tasks.abort(sleeper);
    auto aborted = co_await tasks.join_next();
    CO_ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->name, "sleeper");
    EXPECT_EQ(aborted->status, TaskExit::Status::Aborted);
    EXPECT_TRUE(timer_task_unwound);

    // abort_and_wait ends the remaining waiter, whose notifier is never signalled.
    co_await tasks.abort_and_wait();
    EXPECT_TRUE(notifier_task_unwound);
    EXPECT_TRUE(tasks.empty());
  });
}

// A set nobody joins keeps no record of its ended tasks once it discards
// them; running tasks stay and still end normally.
TEST(TaskSet, DiscardingFinishedEndsForgetsOnlyTheEnded) {
  run([]() -> asio::awaitable<void> {
    TaskSet tasks(co_await asio::this_coro::executor);
    // The 100 quick tasks finish during the 5 ms sleep but still count in size until they are
    // discarded.
    for (int i = 0; i < 100; ++i) tasks.spawn("quick", []() -> asio::awaitable<void> { co_return; }());
    Notifier release;
    tasks.spawn("held", [](Notifier n) -> asio::awaitable<void> { co_await n.async_notified(asio::use_awaitable); }(release));
    co_await sleep_for(5ms);
    EXPECT_EQ(tasks.size(), 101u);
    // Only ended tasks are dropped; the held one stays and is joined normally later.
    tasks.discard_finished();
    EXPECT_EQ(tasks.size(), 1u);
    release.notify_one();
    auto held = co_await tasks.join_next();
    CO_ASSERT_TRUE(held);
    EXPECT_EQ(held->name, "held");
    EXPECT_TRUE(tasks.empty());
  });
}

// Leaving the inner scope destroys the set and so aborts the hour-long sleeper; the check comes
// after a 10 ms sleep that gives the cancelled task time to unwind.
TEST(TaskSet, DestroyingTheSetAbortsItsTasks) {
  run([]() -> asio::awaitable<void> {
    bool unwound = false;
    {
      TaskSet tasks(co_await asio::this_coro::executor);
      tasks.spawn("forever", [](bool* flag) -> asio::awaitable<void> {
        UnwindFlag guard{flag};
        co_await sleep_for(std::chrono::hours(1));
      }(&unwound));
      co_await sleep_for(2ms);
    }
    co_await sleep_for(10ms);
    EXPECT_TRUE(unwound);
  });
}

}  // namespace
}  // namespace qc::kit
