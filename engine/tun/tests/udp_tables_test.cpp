#include <gtest/gtest.h>

#include "outbounds/vless_outbound.h"
#include "tun/pool.h"
#include "tun/udp_tables.h"

namespace qc::tun {
namespace {

using namespace std::chrono_literals;

FlowKey flow(std::uint16_t port) {
  return FlowKey{UdpEndpoint(boost::asio::ip::make_address("10.200.0.1"), port),
                 UdpEndpoint(boost::asio::ip::make_address("10.77.0.1"), 53)};
}
contract::Destination target(std::uint16_t port) { return *contract::Destination::parse("example.com", port); }

TEST(UdpSessionTable, EvictsTheOldestAtTheBoundAndSkipsIdsInUse) {
  const Instant t0{};
  auto table = UdpSessionTable::with_start(1, 10s, 0xffffffffu);
  const auto first = table.session_for(flow(1), target(1), t0);
  EXPECT_EQ(first, 0xffffffffu);
  const auto second = table.session_for(flow(2), target(2), t0 + 1s);
  EXPECT_EQ(second, 1u);  // the counter wrapped through 0 to 1
  EXPECT_FALSE(table.flow_for(first, t0 + 1s));
  EXPECT_NE(table.session_for(flow(1), target(1), t0 + 2s), first);  // a new id for the evicted flow
}

TEST(UdpSessionTable, AnswersKeepAFlowAliveAndIdleFlowsGo) {
  const Instant t0{};
  auto table = UdpSessionTable::with_start(8, 10s, 7);
  const auto id = table.session_for(flow(1), target(1), t0);
  table.session_for(flow(2), target(2), t0);
  ASSERT_TRUE(table.flow_for(id, t0 + 8s));  // refreshed by an answer
  auto found = table.flow_for(id, t0 + 16s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, target(1));
  EXPECT_EQ(table.size(), 1u);  // flow 2 was idle for more than 10 s
  // Exactly the idle time is not idle.
  EXPECT_TRUE(table.flow_for(id, t0 + 26s));
  // A new target for the flow keeps its id.
  EXPECT_EQ(table.session_for(flow(1), target(9), t0 + 27s), id);
  EXPECT_EQ(table.flow_for(id, t0 + 27s)->second, target(9));
}

TEST(PoolUdpFlows, FlowsStickToTheirFirstCandidate) {
  std::vector<TunOutbound> three(3, outbounds::vless(nullptr));
  auto pool = *TunOutboundPool::create(three);
  PoolUdpFlows flows(2, 10s);
  const Instant t0{};
  EXPECT_EQ(flows.assign(flow(1), t0, *pool), 0u);
  ASSERT_TRUE(pool->switch_active(0, 0, 1));
  EXPECT_EQ(flows.assign(flow(1), t0 + 1s, *pool), 0u);  // keeps candidate 0
  EXPECT_EQ(flows.assign(flow(2), t0 + 2s, *pool), 1u);
  // Full: the idle-free table evicts the least recently active flow (flow 1).
  EXPECT_EQ(flows.assign(flow(3), t0 + 3s, *pool), 1u);
  EXPECT_FALSE(flows.uses(0));
  flows.forget_backend(1);
  EXPECT_EQ(flows.size(), 0u);
  // Moving the UDP index on only works from the index the caller saw.
  pool->advance_udp(2);
  EXPECT_EQ(pool->udp_index(), 1u);
  pool->advance_udp(1);
  EXPECT_EQ(pool->udp_index(), 2u);
}

}  // namespace
}  // namespace qc::tun
