/*
 * Tests the watch channel, which holds one latest value and not a queue. Several sends before a
 * wait give one change, and each receiver copy tracks on its own which value it has seen. After
 * the sender is destroyed, an unseen value is still delivered before Closed. The tests also cover
 * sends from another thread, wait_until against a closing sender, and many cancelled waits
 * followed by a working one.
 */
#include "kit/select.h"
#include "kit/watch.h"

#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>

#include "kit_test_util.h"

namespace qc::kit {
namespace {

namespace asio = boost::asio;
using namespace testing;

TEST(Watch, LatestValueChangesAndSenderGone) {
  run([]() -> asio::awaitable<void> {
    auto channel_pair = make_watch<std::string>("a");
    auto& sender = channel_pair.first;
    auto& receiver = channel_pair.second;
    EXPECT_EQ(receiver.borrow(), "a");
    EXPECT_FALSE(receiver.has_changed());

    // Several sends before a wait collapse into one change with the latest value.
    sender.send("b");
    sender.send("c");
    EXPECT_TRUE(receiver.has_changed());
    co_await receiver.async_changed(asio::use_awaitable);
    EXPECT_FALSE(receiver.has_changed());
    EXPECT_EQ(receiver.borrow(), "c");

    // A copy keeps its own view of what it has seen.
    auto copy = receiver;
    // The copy starts having seen "c"; waiting on it marks the change seen only for the copy, so
    // receiver still reports it.
    sender.send_modify([](std::string& value) { value += "!"; });
    co_await copy.async_changed(asio::use_awaitable);
    EXPECT_TRUE(receiver.has_changed());
    // borrow_and_update reads the value and marks it seen.
    EXPECT_EQ(receiver.borrow_and_update(), "c!");

    // An unseen value is still reported after the sender is gone, then Closed.
    auto late = sender.subscribe();
    sender.send("last");
    { auto gone = std::move(sender); }
    // as_tuple hands the error code back as a value instead of throwing, so Closed can be compared
    // below.
    auto [first] = co_await late.async_changed(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(first);
    EXPECT_EQ(late.borrow(), "last");
    auto [second] = co_await late.async_changed(asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(second, make_error_code(KitError::Closed));
    EXPECT_FALSE(late.sender_alive());
  });
}

TEST(Watch, WaitUntilAndWakeFromAnotherThread) {
  run([]() -> asio::awaitable<void> {
    WatchSender<int> sender(0);
    auto receiver = sender.subscribe();
    std::thread writer([&] {
      for (int i = 1; i <= 2000; ++i) sender.send(i);
    });
    int last = 0;
    // Values only move forward; the final one is always seen.
    while (last < 2000) {
      co_await receiver.async_changed(asio::use_awaitable);
      int now = receiver.borrow();
      EXPECT_GE(now, last);
      last = now;
    }
    writer.join();
    EXPECT_TRUE(co_await receiver.wait_until([](int v) { return v == 2000; }));

    // Sender gone while waiting: wait_until answers false.
    auto shutdown_sender = std::make_unique<WatchSender<bool>>(false);
    auto shutdown = shutdown_sender->subscribe();
    std::thread closer([&] {
      std::this_thread::sleep_for(10ms);
      // Destroys the sender from another thread while wait_until is still pending on the loop.
      shutdown_sender.reset();
    });
    EXPECT_FALSE(co_await shutdown.wait_until([](bool stop) { return stop; }));
    closer.join();
  });
}

TEST(Watch, CancelledWaitsDoNotPileUp) {
  run([]() -> asio::awaitable<void> {
    auto channel_pair = make_watch(0);
    auto& sender = channel_pair.first;
    auto& receiver = channel_pair.second;
    // Each round races a change wait against a 0ms timer that wins, so the wait is aborted; after
    // 200 rounds a real send must still wake the receiver.
    for (int i = 0; i < 200; ++i) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
      auto race_ex1 = co_await asio::this_coro::executor;
      auto [order, changed_error, timer_error] =
          co_await race(race_ex1, receiver.async_changed(asio::deferred), timer.async_wait(asio::deferred));
      EXPECT_EQ(changed_error, asio::error::operation_aborted);
    }
    sender.send(1);
    co_await receiver.async_changed(asio::use_awaitable);
    EXPECT_EQ(receiver.borrow(), 1);
  });
}

}  // namespace
}  // namespace qc::kit
