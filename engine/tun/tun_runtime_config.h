#pragma once
// Settings of one connection's data plane. Header-only so the runtime's
// configuration pipeline can fill it without linking the data plane.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "contract/timeout_policy.h"

namespace qc::tun {

struct TunRuntimeConfig {
  // Every session's two socket buffers, counted twice, share this budget.
  static constexpr std::uint64_t kTcpBufferBudgetBytes = 25165824;
  static constexpr std::size_t kMaxCapacity = 65536;
  static constexpr std::uint32_t kMaxBufferBytes = 8388608;

  contract::Duration tcp_idle_timeout{};
  contract::Duration udp_idle_timeout{};
  std::size_t mtu = 0;
  std::size_t packet_channel_capacity = 0;
  std::size_t tcp_channel_capacity = 0;
  std::size_t udp_channel_capacity = 0;
  std::size_t max_tcp_sessions = 0;
  std::size_t max_udp_sessions = 0;
  std::uint32_t tcp_receive_buffer_bytes = 0;
  std::uint32_t tcp_send_buffer_bytes = 0;

  // min(requested, budget / (2 x (receive + send))); none when both are 0.
  static std::optional<std::size_t> max_sessions_within_memory_budget(std::uint32_t receive_buffer,
                                                                      std::uint32_t send_buffer,
                                                                      std::size_t requested) noexcept {
    std::uint64_t per_session = 2 * (std::uint64_t{receive_buffer} + send_buffer);
    if (per_session == 0) return std::nullopt;
    std::uint64_t bound = kTcpBufferBudgetBytes / per_session;
    return requested < bound ? requested : static_cast<std::size_t>(bound);
  }

  // Every field within its range and the sessions' buffers within the budget.
  bool is_valid() const noexcept {
    auto capacity_ok = [](std::size_t value) { return value >= 1 && value <= kMaxCapacity; };
    auto buffer_ok = [](std::uint32_t value) { return value >= 1 && value <= kMaxBufferBytes; };
    if (mtu < 1280 || mtu > 1500) return false;
    if (!capacity_ok(packet_channel_capacity) || !capacity_ok(tcp_channel_capacity) ||
        !capacity_ok(udp_channel_capacity))
      return false;
    if (!buffer_ok(tcp_receive_buffer_bytes) || !buffer_ok(tcp_send_buffer_bytes)) return false;
    if (!capacity_ok(max_tcp_sessions)) return false;
    if (!contract::is_valid_timeout(tcp_idle_timeout, contract::TimeoutPolicy::kLimit)) return false;
    if (!capacity_ok(max_udp_sessions)) return false;
    if (!contract::is_valid_timeout(udp_idle_timeout, contract::TimeoutPolicy::kLimit)) return false;
    const std::uint64_t per_session = 2 * (std::uint64_t{tcp_receive_buffer_bytes} + tcp_send_buffer_bytes);
    return std::uint64_t{max_tcp_sessions} * per_session <= kTcpBufferBudgetBytes;
  }

  friend bool operator==(const TunRuntimeConfig&, const TunRuntimeConfig&) = default;
};

}  // namespace qc::tun
