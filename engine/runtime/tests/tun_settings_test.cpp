/*
 * Checks how raw tunnel settings become bounded ones. Out-of-range values take their defaults, and
 * the TCP session count shrinks to fit the socket buffer memory budget, both when building from
 * input and before a start configuration reaches the data plane.
 */
#include <gtest/gtest.h>

#include "runtime/tun_settings.h"

namespace qc::runtime {
namespace {

TEST(TunRuntimeConfig, MemoryBudget) {
  using T = TunRuntimeConfig;
  // 64 sessions fit with 64 KiB buffers, but 128 KiB buffers lower the bound to 48. Zero buffers
  // give no bound, and maximal u32 buffers give 0 rather than an overflowed product.
  EXPECT_EQ(T::max_sessions_within_memory_budget(65536, 65536, 64), 64u);
  EXPECT_EQ(T::max_sessions_within_memory_budget(131072, 131072, 64), 48u);
  EXPECT_EQ(T::max_sessions_within_memory_budget(0, 0, 64), std::nullopt);
  EXPECT_EQ(T::max_sessions_within_memory_budget(4294967295u, 4294967295u, 64), 0u);  // no overflow
}

TEST(TunSettings, DefaultsAndRanges) {
  TunConfig defaults = tun_config_from(TunInput{});
  EXPECT_EQ(defaults, (TunConfig{1400, 256, 128, 128, 65536, 65536, 64, 512, 60000}));

  TunInput low;
  low.mtu = 1280;
  low.packet_channel_capacity = 16;
  low.tcp_channel_capacity = 15;  // below range: default
  low.udp_channel_capacity = 4096;
  low.tcp_receive_buffer_bytes = 131072;
  low.tcp_send_buffer_bytes = 131072;
  low.max_tcp_sessions = 64;
  // 8193 is one above the range, so it becomes the default 512, not 8192.
  low.max_udp_sessions = 8193;
  low.udp_session_idle_ms = 5000;
  // The 131072-byte buffers cap TCP sessions at 48 through the budget.
  EXPECT_EQ(tun_config_from(low), (TunConfig{1280, 16, 128, 4096, 131072, 131072, 48, 512, 5000}));

  TunInput small_buffers;
  small_buffers.tcp_receive_buffer_bytes = 16384;
  small_buffers.tcp_send_buffer_bytes = 16384;
  EXPECT_EQ(tun_config_from(small_buffers).max_tcp_sessions, 64u);
  // 15 is below the range and takes the default 64. 16 is kept because the budget allows it with
  // 16 KiB buffers.
  small_buffers.max_tcp_sessions = 15;
  EXPECT_EQ(tun_config_from(small_buffers).max_tcp_sessions, 64u);
  small_buffers.max_tcp_sessions = 16;
  EXPECT_EQ(tun_config_from(small_buffers).max_tcp_sessions, 16u);
}

TEST(TunSettings, StartConfigValuesAreClampedBeforeTheDataPlane) {
  // Every field is out of range (the receive buffer above it, the send buffer below it), so each
  // falls back to its default. The TCP idle time passes through without clamping.
  TunConfig wild{1501, 0, 65537, 70000, 8388608, 1, 100000, 0, 86400000};
  TunRuntimeConfig runtime = tun_runtime_config(wild, std::chrono::seconds(300));
  EXPECT_EQ(runtime.mtu, 1400u);
  EXPECT_EQ(runtime.packet_channel_capacity, 256u);
  EXPECT_EQ(runtime.tcp_channel_capacity, 128u);
  EXPECT_EQ(runtime.udp_channel_capacity, 128u);
  EXPECT_EQ(runtime.tcp_receive_buffer_bytes, 65536u);
  EXPECT_EQ(runtime.tcp_send_buffer_bytes, 65536u);
  EXPECT_EQ(runtime.max_tcp_sessions, 64u);
  EXPECT_EQ(runtime.max_udp_sessions, 512u);
  EXPECT_EQ(runtime.udp_idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(runtime.tcp_idle_timeout, std::chrono::seconds(300));
  // Within the ranges nothing changes, and the budget always holds.
  TunConfig edge{1500, 4096, 16, 16, 131072, 16384, 64, 8192, 600000};
  TunRuntimeConfig kept = tun_runtime_config(edge, std::chrono::seconds(1));
  EXPECT_EQ(kept.max_tcp_sessions, 64u);
  EXPECT_LE(kept.max_tcp_sessions * 2 * (std::uint64_t{kept.tcp_receive_buffer_bytes} + kept.tcp_send_buffer_bytes),
            TunRuntimeConfig::kTcpBufferBudgetBytes);
  EXPECT_EQ(kept.udp_idle_timeout, std::chrono::minutes(10));
}

}  // namespace
}  // namespace qc::runtime
