/*
 * Tests the outbound pool. Construction refuses an empty candidate list and direct outbounds.
 * Changes to the active index are compare-and-swap steps on shared state, keyed by a network
 * generation that network_changed advances, so switches, dials and setup samples from an older
 * generation are ignored. interrupt() counts the live TCP and UDP leases and wakes waiters, and
 * later waits complete at once. The reselect status keeps its switch count at the maximum instead
 * of wrapping.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "outbounds/vless_outbound.h"
#include "tun/pool.h"

namespace qc::tun {
namespace {

// Candidates whose clients are never reached by the pool operations under test.
std::vector<TunOutbound> candidates(std::size_t n) {
  std::vector<TunOutbound> out;
  // The candidates are built with a null client because no test here dials through them.
  for (std::size_t i = 0; i < n; ++i) out.push_back(outbounds::vless(nullptr));
  return out;
}

TEST(TunOutboundPool, RefusesEmptyAndNonProxyCandidates) {
  // An empty list gives no pool.
  EXPECT_FALSE(TunOutbound::make_pool({}));
  auto connector = contract::DirectConnector::create(std::chrono::seconds(1), nullptr, false);
  ASSERT_TRUE(connector);
  auto direct = std::make_shared<const contract::DirectConnector>(std::move(*connector));
  auto refused = TunOutbound::make_pool({TunOutbound::direct(direct)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "TUN runtime configuration is invalid");
  auto pool = *TunOutboundPool::create(candidates(1));
  // push refuses a direct outbound after creation too, and len stays 1.
  EXPECT_FALSE(pool->push(TunOutbound::direct(direct)));
  EXPECT_EQ(pool->len(), 1u);
}

TEST(TunOutboundPool, SwitchDialAndNetworkChangeShareOneWord) {
  auto pool = *TunOutboundPool::create(candidates(3));
  // The first argument is the network generation, and the move succeeds only while the active
  // index is still 0.
  EXPECT_TRUE(pool->switch_active(0, 0, 2));
  EXPECT_EQ(pool->active_index(), 2u);
  EXPECT_FALSE(pool->switch_active(0, 0, 1));  // no longer at 0
  EXPECT_FALSE(pool->switch_active(0, 2, 3));  // out of range
  EXPECT_FALSE(pool->switch_active(0, 1, 1));
  EXPECT_EQ(pool->udp_index(), 2u);
  // The order puts the active index first, then the remaining indices ascending: 2, then 0 and 1.
  EXPECT_EQ(pool->order(), (std::vector<std::size_t>{2, 0, 1}));

  // The change returns the new generation, 1, and resets both the TCP and UDP indices to 0.
  EXPECT_EQ(pool->network_changed(), 1u);
  EXPECT_EQ(pool->active_index(), 0u);
  EXPECT_EQ(pool->udp_index(), 0u);
  EXPECT_FALSE(pool->switch_active(0, 0, 1));  // a stale decision
  // Generation 0 is stale now, so this dial leaves the active index alone, while the generation 1
  // dial next moves it to 1.
  pool->dialed(0, 0, 2);                        // a dial that began before the change
  EXPECT_EQ(pool->active_index(), 0u);
  pool->dialed(1, 0, 1);
  EXPECT_EQ(pool->active_index(), 1u);
  // Samples measured across a change are dropped.
  pool->record_setup(0, 1, std::chrono::milliseconds(5), true);
  // Only this sample carries the current generation, so samples_since(0) returns just it.
  pool->record_setup(1, 1, std::chrono::milliseconds(5), false);
  auto samples = pool->samples_since(0);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].index, 1u);
  EXPECT_FALSE(samples[0].success);

  auto four = *TunOutboundPool::create(candidates(4));
  four->dialed(0, 0, 2);
  // A dial to 2 changes the order the same way as a switch: 2 first, then 0, 1, 3.
  EXPECT_EQ(four->order(), (std::vector<std::size_t>{2, 0, 1, 3}));
  EXPECT_EQ((*TunOutboundPool::create(candidates(1)))->order(), (std::vector<std::size_t>{0}));
}

TEST(TunOutboundPool, InterruptCountsLeasesAndWakesThem) {
  auto pool = *TunOutboundPool::create(candidates(2));
  boost::asio::io_context context;
  int woken = 0;
  {
    auto tcp1 = pool->connections()->lease(false);
    auto tcp2 = pool->connections()->lease(false);
    auto udp = pool->connections()->lease(true);
    boost::asio::co_spawn(context, [&]() -> boost::asio::awaitable<void> {
      co_await tcp1.interrupted();
      ++woken;
    }, boost::asio::detached);
    context.poll();
    EXPECT_EQ(woken, 0);
    // The pair is the number of live TCP leases (two) and live UDP leases (one).
    EXPECT_EQ(pool->interrupt(), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
    // run() completes the wait that poll() left suspended.
    context.run();
    EXPECT_EQ(woken, 1);
    // An already interrupted pool completes a new wait at once.
    boost::asio::co_spawn(context, [&]() -> boost::asio::awaitable<void> {
      co_await tcp2.interrupted();
      ++woken;
    }, boost::asio::detached);
    // restart() is needed because run() returned once it ran out of work.
    context.restart();
    context.run();
    EXPECT_EQ(woken, 2);
  }
  // The leases are released when they leave scope, but the pool stays interrupted.
  EXPECT_EQ(pool->connections()->live_tcp(), 0u);
  EXPECT_EQ(pool->connections()->live_udp(), 0u);
  EXPECT_TRUE(pool->is_interrupted());
}

TEST(ReselectStatus, SwitchCountSaturates) {
  auto pool = *TunOutboundPool::create(candidates(2));
  EXPECT_EQ(pool->reselect_status().scope, 4);
  pool->update_reselect_status([](ReselectStatus& s) {
    s.switches = UINT32_MAX;
    s.record_probe("stay", 10);
    s.record_switch(20, 0, 1);
  });
  auto status = pool->reselect_status();
  EXPECT_EQ(status.switches, UINT32_MAX);
  // record_switch stores its arguments as last_switch even though the count can no longer grow.
  EXPECT_EQ(status.last_switch, (ReselectStatus::Switch{20, 0, 1}));
  EXPECT_EQ(status.last_probe, "stay");
}

}  // namespace
}  // namespace qc::tun
