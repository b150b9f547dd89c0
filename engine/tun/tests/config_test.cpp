/*
 * Tests the TUN runtime's configuration bounds, its diagnostics counters and its error messages.
 * Each table case copies the passing baseline from valid(), changes one thing and compares
 * is_valid() with the expected verdict. The diagnostics tests feed TCP failures and per-build
 * close-statistics objects into one TunDiagnostics and read the totals back through snapshot().
 */
#include <gtest/gtest.h>

#include <functional>

#include "tun/diagnostics.h"
#include "tun/tun_runtime_config.h"

namespace qc::tun {
namespace {

// A configuration that passes: 48 sessions × (131072 + 131072) bytes = 12 MiB, which the first
// case calls exactly the memory budget.
TunRuntimeConfig valid() {
  TunRuntimeConfig c;
  c.tcp_idle_timeout = c.udp_idle_timeout = std::chrono::seconds(60);
  c.mtu = 1400;
  c.packet_channel_capacity = c.tcp_channel_capacity = c.udp_channel_capacity = 128;
  c.max_tcp_sessions = 48;
  c.max_udp_sessions = 512;
  c.tcp_receive_buffer_bytes = c.tcp_send_buffer_bytes = 131072;
  return c;
}

TEST(TunRuntimeConfig, RangesAndMemoryBudget) {
  struct Case {
    const char* name;
    std::function<void(TunRuntimeConfig&)> change;
    bool ok;
  };
  // Each case moves one bound, so a failure names the rule it hit. The 8 MiB buffer cases cut
  // sessions to 1, so the memory budget (1 × 8388609 bytes is still under 12 MiB) cannot reject
  // them first.
  const Case cases[] = {
      {"48 sessions at 128 KiB buffers fill the budget exactly", [](auto&) {}, true},
      {"49 sessions exceed it", [](auto& c) { c.max_tcp_sessions = 49; }, false},
      {"mtu 1279", [](auto& c) { c.mtu = 1279; }, false},
      {"mtu 1280", [](auto& c) { c.mtu = 1280; }, true},
      {"mtu 1500", [](auto& c) { c.mtu = 1500; }, true},
      {"mtu 1501", [](auto& c) { c.mtu = 1501; }, false},
      {"channel 0", [](auto& c) { c.udp_channel_capacity = 0; }, false},
      {"channel 65536", [](auto& c) { c.packet_channel_capacity = 65536; }, true},
      {"channel 65537", [](auto& c) { c.tcp_channel_capacity = 65537; }, false},
      {"buffer 8 MiB", [](auto& c) { c.max_tcp_sessions = 1; c.tcp_receive_buffer_bytes = 8388608; c.tcp_send_buffer_bytes = 1; }, true},
      {"buffer 8 MiB + 1", [](auto& c) { c.max_tcp_sessions = 1; c.tcp_receive_buffer_bytes = 8388609; }, false},
      {"idle one day", [](auto& c) { c.tcp_idle_timeout = std::chrono::seconds(86400); }, true},
      {"idle one day + 1 ns", [](auto& c) { c.tcp_idle_timeout = std::chrono::seconds(86400) + std::chrono::nanoseconds(1); }, false},
      {"idle zero", [](auto& c) { c.udp_idle_timeout = {}; }, false},
      {"udp sessions 0", [](auto& c) { c.max_udp_sessions = 0; }, false},
  };
  for (const auto& test : cases) {
    // A fresh baseline per case, so one case's change never carries into the next.
    auto config = valid();
    test.change(config);
    EXPECT_EQ(config.is_valid(), test.ok) << test.name;
  }
  // 64 × 131072 bytes is 8 MiB, under the budget, so the answer is the third argument; at 262144
  // bytes per session only 48 fit.
  EXPECT_EQ(TunRuntimeConfig::max_sessions_within_memory_budget(65536, 65536, 64), 64u);
  EXPECT_EQ(TunRuntimeConfig::max_sessions_within_memory_budget(131072, 131072, 64), 48u);
  // Zero-byte buffers give no session count at all rather than an unbounded one.
  EXPECT_EQ(TunRuntimeConfig::max_sessions_within_memory_budget(0, 0, 64), std::nullopt);
}

TEST(TunDiagnostics, TcpFailuresAreSortedByKind) {
  TunDiagnostics d;
  EXPECT_EQ(d.snapshot(), TunDiagnosticsSnapshot{});  // close statistics read as 0 before any build
  // Idle and policy outcomes go to their own counters, and none of these three counts as a session
  // failure or sets the last error.
  d.record_tcp_failure(TunRuntimeError(TunRuntimeError::Kind::Idle));
  d.record_tcp_failure(TunRuntimeError(TunRuntimeError::Kind::BlockedByPolicy));
  d.record_tcp_failure(TunRuntimeError(TunRuntimeError::Kind::PoolReplaced));
  auto s = d.snapshot();
  EXPECT_EQ(s.tcp_idle_expirations, 1u);
  EXPECT_EQ(s.tcp_policy_blocks, 1u);
  EXPECT_EQ(s.tcp_session_failures, 0u);
  EXPECT_EQ(s.last_tcp_session_error, std::nullopt);
  // Direct and relay errors both count as session failures; only the latest message is kept.
  d.record_tcp_failure(TunRuntimeError::direct(contract::DirectError::ConnectFailed));
  d.record_tcp_failure(TunRuntimeError(TunRuntimeError::Kind::TcpRelay));
  s = d.snapshot();
  EXPECT_EQ(s.tcp_session_failures, 2u);
  EXPECT_EQ(s.last_tcp_session_error, "TCP relay failed");
}

// The two close counters live in each build's stack; across a data-plane
// rebuild they keep counting like the others instead of dropping to 0.
TEST(TunDiagnostics, CloseCountersKeepCountingAcrossRebuilds) {
  TunDiagnostics d;
  auto first = std::make_shared<pktstack::TcpCloseStats>();
  d.install_close_stats(first);
  // Increments made after installing still show, so the snapshot reads the installed object live.
  first->orphaned_after_response_ += 3;
  first->resets_after_response_ += 2;
  EXPECT_EQ(d.snapshot().tcp_orphaned_after_response, 3u);
  auto second = std::make_shared<pktstack::TcpCloseStats>();
  // Replacing the build keeps the earlier totals: 3 + 1 = 4 orphaned and 2 + 5 = 7 resets.
  d.install_close_stats(second);
  second->orphaned_after_response_ += 1;
  second->resets_after_response_ += 5;
  d.install_close_stats(second);  // installing the same build twice counts nothing twice
  auto s = d.snapshot();
  EXPECT_EQ(s.tcp_orphaned_after_response, 4u);
  EXPECT_EQ(s.tcp_resets_after_response, 7u);
  // A new zeroed build adds nothing, and the totals stay where they were.
  d.install_close_stats(std::make_shared<pktstack::TcpCloseStats>());
  s = d.snapshot();
  EXPECT_EQ(s.tcp_orphaned_after_response, 4u);
  EXPECT_EQ(s.tcp_resets_after_response, 7u);
}

TEST(TunRuntimeError, MessagesOfWrappedErrors) {
  EXPECT_EQ(TunRuntimeError::network(contract::NetworkContractError::InvalidPort).message(), "target port is invalid");
  EXPECT_EQ(TunRuntimeError::direct(contract::DirectError::ProtectionFailed).message(), "direct socket protection failed");
  EXPECT_EQ(TunRuntimeError(TunRuntimeError::Kind::PoolReplaced).message(),
            "connection ended because its pool was replaced");
}

}  // namespace
}  // namespace qc::tun
