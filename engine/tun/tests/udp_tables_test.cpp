/*
 * Tests two pieces of UDP bookkeeping: the session-id counter, which skips zero when it wraps, and
 * the pool's UDP index, which advances only from the index the caller observed.
 */
#include <gtest/gtest.h>

#include "outbounds/vless_outbound.h"
#include "tun/pool.h"
#include "tun/udp_tables.h"

namespace qc::tun {
namespace {

TEST(UdpSessionIds, AreNeverZeroAndWrapPastIt) {
  // Starting two below the top, 0xfffffffe and 0xffffffff are handed out, then the next take skips
  // 0 and yields 1; three ids are live until one is released.
  auto ids = UdpSessionIds::with_start(0xfffffffeu);
  EXPECT_EQ(ids.take(), 0xfffffffeu);
  EXPECT_EQ(ids.take(), 0xffffffffu);
  EXPECT_EQ(ids.take(), 1u);  // the counter wrapped through 0 to 1
  EXPECT_EQ(ids.size(), 3u);
  ids.release(0xffffffffu);
  EXPECT_EQ(ids.size(), 2u);
  // A start of 0 is itself skipped, so the first id taken is 1.
  EXPECT_EQ(UdpSessionIds::with_start(0).take(), 1u);
  EXPECT_NE(UdpSessionIds::create()->take(), 0u);
}

TEST(PoolUdpIndex, MovesOnOnlyFromTheIndexTheCallerSaw) {
  std::vector<TunOutbound> three(3, outbounds::vless(nullptr));
  auto pool = *TunOutboundPool::create(three);
  EXPECT_EQ(pool->udp_index(), 0u);
  // advance_udp(n) compares and advances: only an n equal to the current index moves it, so a
  // caller holding an outdated index cannot skip an outbound.
  pool->advance_udp(2);  // not the current index: nothing moves
  EXPECT_EQ(pool->udp_index(), 0u);
  pool->advance_udp(0);
  EXPECT_EQ(pool->udp_index(), 1u);
  pool->advance_udp(1);
  // With three outbounds the index goes 1 -> 2 -> 0, wrapping at the pool size.
  pool->advance_udp(2);
  EXPECT_EQ(pool->udp_index(), 0u);  // round to the first again
}

}  // namespace
}  // namespace qc::tun
