/*
 * Tests a bounded channel that make_channel splits into a sender and a receiver for a given
 * capacity. It covers non-blocking sends and receives that report Full, Empty or Closed and hand a
 * refused value back, batch sends and receives, and permits that hold a slot until used or
 * dropped. It also covers closing from either end and many producer threads feeding one consumer.
 * Most tests run as coroutines on a fresh io_context through run, with posts or short sleeps so
 * that spawned tasks reach their waits before the checks. Closing happens in stages: after
 * receiver.close() sends are refused but queued items still drain, and try_receive turns from
 * Empty to Closed only once every sender and permit is gone.
 */
#include "kit/channel.h"
#include "kit/select.h"

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>

#include "kit_test_util.h"

namespace qc::kit {
namespace {

namespace asio = boost::asio;
using namespace testing;

// Capacity 2 with move-only items, so a refused send has to return the very object: the third
// send's value 3 comes back in error().value.
TEST(Channel, TrySendTellsFullFromClosedAndGivesTheValueBack) {
  auto [sender, receiver] = make_channel<std::unique_ptr<int>>(2);
  EXPECT_TRUE(sender.try_send(std::make_unique<int>(1)));
  EXPECT_TRUE(sender.try_send(std::make_unique<int>(2)));
  auto full = sender.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, TrySendError::Full);
  EXPECT_EQ(*full.error().value, 3);

  // Taking one item frees one slot, so the retried 3 now fits and the queue holds 2 and 3.
  EXPECT_EQ(**receiver.try_receive(), 1);
  EXPECT_TRUE(sender.try_send(std::make_unique<int>(3)));
  EXPECT_EQ(receiver.size(), 2u);

  // The close comes from the receiving side while the sender is still alive; the sender then sees
  // the channel as closed.
  receiver.close();
  auto closed = sender.try_send(std::make_unique<int>(4));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().reason, TrySendError::Closed);
  EXPECT_EQ(*closed.error().value, 4);
  EXPECT_TRUE(sender.is_closed());
  // Items queued before the close are still delivered.
  EXPECT_EQ(**receiver.try_receive(), 2);
  EXPECT_EQ(**receiver.try_receive(), 3);
  // The queue is drained but a sender still exists, so the answer is Empty; it becomes Closed only
  // after the last sender is destroyed.
  EXPECT_EQ(receiver.try_receive().error(), TryReceiveError::Empty);
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.try_receive().error(), TryReceiveError::Closed);
}

// Capacity 4 with one slot held by the permit leaves three free, so try_send_some moves
// values[0..2] and reports 3, leaving values[3] and values[4] in the caller's vector.
TEST(Channel, RunsOfItemsMoveUnderOneCallInOrderAndOnlyWhatFits) {
  run([]() -> asio::awaitable<void> {
    auto channel_pair = make_channel<std::unique_ptr<int>>(4);
    auto& sender = channel_pair.first;
    auto& receiver = channel_pair.second;
    auto executor = co_await asio::this_coro::executor;
    auto permit = co_await sender.async_reserve(asio::use_awaitable);  // one of the four slots

    // A waiting receiver is woken by a run of items.
    bool woken = false;
    // This task waits for readiness without taking an item; the post after it lets the task reach
    // that wait before anything is sent.
    asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
      co_await receiver.async_wait_ready(asio::use_awaitable);
      woken = true;
    }, asio::detached);
    co_await asio::post(executor, asio::use_awaitable);
    std::vector<std::unique_ptr<int>> values;
    for (int i = 0; i < 5; ++i) values.push_back(std::make_unique<int>(i));
    auto taken = sender.try_send_some(values);
    CO_ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 3u);  // the reserved slot is not free
    EXPECT_FALSE(values[2]);
    CO_ASSERT_TRUE(values[3]);  // what did not fit stays with the caller
    // Sending the two leftovers into a full channel takes none and reports 0, not an error.
    EXPECT_EQ(*sender.try_send_some(std::span(values).subspan(3)), 0u);
    co_await asio::post(executor, asio::use_awaitable);
    EXPECT_TRUE(woken);

    // Taking a run frees its slots for a waiting reservation.
    bool reserved = false;
    // Three items plus the permit now fill all four slots, so this reservation has to wait.
    ChannelPermit<std::unique_ptr<int>> second;
    asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
      second = co_await sender.async_reserve(asio::use_awaitable);
      reserved = true;
    }, asio::detached);
    co_await asio::post(executor, asio::use_awaitable);
    EXPECT_FALSE(reserved);
    std::vector<std::unique_ptr<int>> out;
    // Taking two items frees two slots, and the waiting reservation gets one of them after the
    // next turn of the loop.
    EXPECT_EQ(*receiver.try_receive_some(out, 2), 2u);
    co_await asio::post(executor, asio::use_awaitable);
    EXPECT_TRUE(reserved);
    // The permits' items queue behind the remaining 2, so the later batch yields 2, 3 and 4, and
    // out ends as 0 to 4 in order.
    permit.send(std::move(values[3]));
    second.send(std::move(values[4]));
    EXPECT_EQ(*receiver.try_receive_some(out, 10), 3u);
    CO_ASSERT_TRUE(out.size() == 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(*out[std::size_t(i)], i) << "order";
    EXPECT_EQ(receiver.try_receive_some(out, 10).error(), TryReceiveError::Empty);

    values.clear();
    values.push_back(std::make_unique<int>(7));
    receiver.close();
    // On a closed channel try_send_some fails as a whole with Closed and moves nothing out of the
    // vector.
    EXPECT_EQ(sender.try_send_some(values).error(), TrySendError::Closed);
    EXPECT_TRUE(values[0]);  // refused: the value stays with the caller
    { auto gone = std::move(sender); }
    EXPECT_EQ(receiver.try_receive_some(out, 10).error(), TryReceiveError::Closed);
  });
}

// With capacity 1, one permit takes all the room, so a plain try_send reports Full.
TEST(Channel, ReservationWaitsForRoomAndSendingIntoItNeverFails) {
  run([]() -> asio::awaitable<void> {
    auto channel_pair = make_channel<int>(1);
    auto& sender = channel_pair.first;
    auto& receiver = channel_pair.second;
    auto permit = co_await sender.async_reserve(asio::use_awaitable);
    EXPECT_EQ(sender.try_send(9).error().reason, TrySendError::Full);  // the slot is reserved

    // A second reservation waits; a dropped unused permit hands it the slot.
    bool reserved = false;
    ChannelPermit<int> second;
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
      second = co_await sender.async_reserve(asio::use_awaitable);
      reserved = true;
    }, asio::detached);
    // The 5 ms sleeps let the spawned task block in async_reserve; assigning an empty permit drops
    // the unused one, and its slot passes to the waiter.
    co_await sleep_for(5ms);
    EXPECT_FALSE(reserved);
    permit = ChannelPermit<int>();
    co_await sleep_for(5ms);
    CO_ASSERT_TRUE(reserved);
    second.send(7);
    EXPECT_EQ(co_await receiver.receive(), 7);

    // A permit keeps the channel open for the receiver even after every sender left.
    auto last = co_await sender.async_reserve(asio::use_awaitable);
    { auto gone = std::move(sender); }
    // Every sender is gone, but the outstanding permit still keeps the receiver seeing Empty
    // rather than Closed.
    EXPECT_EQ(receiver.try_receive().error(), TryReceiveError::Empty);
    last.send(8);
    EXPECT_EQ(co_await receiver.receive(), 8);
    // Once the permit has been used and its item taken, nothing can send any more, so receive
    // yields nullopt.
    EXPECT_EQ(co_await receiver.receive(), std::nullopt);
  });
}

// The channel is filled first so that the spawned reservation blocks; as_tuple delivers its
// failure as an error code instead of throwing.
TEST(Channel, ReceiverGoneFailsWaitingReservationsAndSendGivesValueBack) {
  run([]() -> asio::awaitable<void> {
    auto channel_pair = make_channel<std::string>(1);
    auto& sender = channel_pair.first;
    auto& receiver = channel_pair.second;
    EXPECT_TRUE(sender.try_send("fill"));
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code waiting_error;
    // The task captures its own copy of the sender, so destroying the receiver, not the sender, is
    // what ends its wait.
    asio::co_spawn(executor, [&, s = sender]() mutable -> asio::awaitable<void> {
      auto [error, permit] = co_await s.async_reserve(asio::as_tuple(asio::use_awaitable));
      waiting_error = error;
    }, asio::detached);
    co_await sleep_for(5ms);
    { auto gone = std::move(receiver); }
    co_await sleep_for(5ms);
    EXPECT_EQ(waiting_error, make_error_code(KitError::Closed));
    // With the receiver gone, the awaiting send fails and its error carries the string back to the
    // caller.
    auto sent = co_await sender.send("back");
    CO_ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "back");
  });
}

// The test runs 100 rounds so that both outcomes of a race between two operations that are ready
// together get exercised.
TEST(Channel, LosingReadinessWaitAndCancelledReservationLoseNothing) {
  run([]() -> asio::awaitable<void> {
    auto channel_pair = make_channel<int>(1);
    auto& sender = channel_pair.first;
    auto& receiver = channel_pair.second;
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 100; ++i) {
      // The item and the timer become ready together; whichever wins, the item stays.
      asio::steady_timer timer(executor, 0ms);
      EXPECT_TRUE(sender.try_send(i));
      auto race_ex1 = co_await asio::this_coro::executor;
      // Whichever side wins, the readiness wait must not consume the item, so try_receive still
      // finds i.
      co_await race(race_ex1, receiver.async_wait_ready(asio::deferred), timer.async_wait(asio::deferred));
      auto item = receiver.try_receive();
      CO_ASSERT_TRUE(item);
      EXPECT_EQ(*item, i);
      // A reservation cancelled while waiting gives no slot away.
      EXPECT_TRUE(sender.try_send(i));
      asio::steady_timer short_timer(executor, 0ms);
      auto race_ex2 = co_await asio::this_coro::executor;
      // The channel is full with i, so the reservation cannot complete and the zero timer wins.
      // Sending -1 after i is taken shows that the withdrawn reservation kept no slot.
      co_await race(race_ex2, sender.async_reserve(asio::deferred), short_timer.async_wait(asio::deferred));
      EXPECT_EQ(*receiver.try_receive(), i);
      EXPECT_TRUE(sender.try_send(-1));
      EXPECT_EQ(*receiver.try_receive(), -1);
    }
  });
}

// Four threads each run their own io_context with a copy of the sender. They alternate
// reserve-then-send and plain send for 2000 items each through 8 slots.
TEST(Channel, ManyProducersOnOtherThreadsOneConsumer) {
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  auto channel_pair = make_channel<std::pair<int, int>>(8);
  auto& sender = channel_pair.first;
  auto& receiver = channel_pair.second;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, s = sender]() mutable {
      asio::io_context context;
      run_on(context, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
          if (i % 2 == 0) {
            auto permit = co_await s.async_reserve(asio::use_awaitable);
            permit.send({p, i});
          } else {
            EXPECT_TRUE(co_await s.send({p, i}));
          }
        }
      });
    });
  }
  { auto gone = std::move(sender); }
  // next holds the next expected index for each producer: items from one producer must arrive in
  // the order sent, however the producers interleave.
  std::map<int, int> next;
  int total = 0;
  run([&]() -> asio::awaitable<void> {
    // The loop ends when receive yields nullopt, which needs every copy of the sender gone; the
    // main sender was destroyed above for that reason.
    while (auto item = co_await receiver.receive()) {
      EXPECT_EQ(item->second, next[item->first]++) << "per-producer order";
      ++total;
    }
  });
  // Joining comes after the consumer has finished; total has to reach 4 × 2000 = 8000.
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(total, kProducers * kItems);
}

}  // namespace
}  // namespace qc::kit
