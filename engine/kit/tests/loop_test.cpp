#include "kit/loop.h"
#include "kit/watch.h"

#include <atomic>
#include <thread>

#include "kit_test_util.h"

namespace qc::kit {
namespace {

namespace asio = boost::asio;
using namespace testing;

TEST(Loop, PostInvokeAndFinishedLoopFailsSoftly) {
  LoopHandle handle;
  EXPECT_FALSE(handle.post([] {}));
  {
    Loop loop("quorcore-test-loop-long-name");
    handle = loop.handle();
    std::atomic<int> ran{0};
    EXPECT_TRUE(handle.post([&] { ++ran; }));
    int value = 0;
    EXPECT_TRUE(handle.invoke([&] { value = 7; }));
    EXPECT_EQ(value, 7);
    EXPECT_EQ(ran.load(), 1);
    // invoke from the loop's own thread runs at once instead of deadlocking.
    bool nested = false;
    EXPECT_TRUE(handle.invoke([&] { EXPECT_TRUE(handle.invoke([&] { nested = true; })); }));
    EXPECT_TRUE(nested);
    EXPECT_FALSE(handle.running_in_this_thread());
    EXPECT_THROW(handle.invoke([] { throw std::runtime_error("inside"); }), std::runtime_error);
  }
  EXPECT_TRUE(handle.is_finished());
  EXPECT_FALSE(handle.post([] {}));
  EXPECT_FALSE(handle.invoke([] {}));
  EXPECT_FALSE(handle.spawn([]() -> asio::awaitable<void> { co_return; }()));
}

// A loop whose lifetime has ended but whose io_context is kept (and no longer
// run) keeps its queue: invoke must see the finish and drop its work unrun.
TEST(Loop, WorkQueuedOnAFinishedButKeptLoopAnswersFalse) {
  boost::asio::io_context context(1);
  LoopLifetime lifetime(context);
  auto handle = lifetime.handle();
  std::atomic<bool> ran{false};
  std::atomic<int> answer{-1};
  std::thread caller([&] { answer = handle.invoke([&] { ran = true; }) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);  // the invoke is queued, nothing runs the context
  lifetime.finish();
  caller.join();
  EXPECT_EQ(answer.load(), 0);
  context.run();  // the queued work, if run now, must not call the dropped work
  EXPECT_FALSE(ran.load());
}

TEST(Loop, WorkDroppedByAStoppingLoopAnswersFalse) {
  auto loop = std::make_unique<Loop>("quorcore-stop");
  auto handle = loop->handle();
  std::atomic<bool> release{false};
  EXPECT_TRUE(handle.post([&] {
    while (!release.load()) std::this_thread::yield();
  }));
  std::atomic<int> answer{-1};
  std::thread caller([&] { answer = handle.invoke([] {}) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);  // the invoke queues behind the blocker
  loop->stop();
  release = true;
  loop.reset();  // the queued invoke is destroyed unrun
  caller.join();
  EXPECT_EQ(answer.load(), 0);
}

TEST(Loop, DestroyingALoopEndsTasksWaitingOnSharedPrimitives) {
  // The watch outlives the loop; the task waiting on it must be torn down
  // with the loop (no leak, no late wake-up into a dead loop).
  WatchSender<int> sender(0);
  bool unwound = false;
  {
    Loop loop("quorcore-wait");
    auto receiver = sender.subscribe();
    EXPECT_TRUE(loop.handle().spawn([](WatchReceiver<int> r, bool* flag) -> asio::awaitable<void> {
      UnwindFlag guard{flag};
      co_await r.async_changed(asio::use_awaitable);
    }(receiver, &unwound)));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(unwound);
  sender.send(1);  // nobody left to wake; must be harmless
}

}  // namespace
}  // namespace qc::kit
