#pragma once
// Data-plane settings of one connection. A plain value record here until the
// data plane (engine/tun) takes it over with its own validation.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "contract/timeout_policy.h"

namespace qc::runtime {

struct TunRuntimeConfig {
  // Every session's two socket buffers, counted twice, share this budget.
  static constexpr std::uint64_t kTcpBufferBudgetBytes = 25165824;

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

  friend bool operator==(const TunRuntimeConfig&, const TunRuntimeConfig&) = default;
};

}  // namespace qc::runtime
