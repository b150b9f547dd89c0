#pragma once
// Accepted ranges and defaults of the engine's tuning numbers. A value outside
// its range is replaced by the default, never clipped.

#include <cstdint>
#include <optional>

namespace qc::runtime {

struct Tuning {
  std::uint64_t min;
  std::uint64_t max;
  std::uint64_t fallback;

  constexpr std::uint64_t pick(std::optional<std::uint64_t> value) const noexcept {
    return value && *value >= min && *value <= max ? *value : fallback;
  }
};

namespace tuning {
inline constexpr Tuning receive_bandwidth_bps{1000000, 10000000000, 0};
inline constexpr Tuning initial_padding_bytes{0, 16384, 256};
inline constexpr Tuning startup_wait_ms{100, 60000, 15000};
inline constexpr Tuning candidate_settle_ms{0, 15000, 2000};
inline constexpr Tuning connect_ms{100, 60000, 5000};
inline constexpr Tuning handshake_ms{100, 60000, 5000};
inline constexpr Tuning idle_ms{30000, 1800000, 300000};
inline constexpr Tuning mtu{1280, 1500, 1400};
inline constexpr Tuning packet_channel_capacity{16, 4096, 256};
inline constexpr Tuning tcp_channel_capacity{16, 4096, 128};
inline constexpr Tuning udp_channel_capacity{16, 4096, 128};
inline constexpr Tuning tcp_receive_buffer_bytes{16384, 131072, 65536};
inline constexpr Tuning tcp_send_buffer_bytes{16384, 131072, 65536};
inline constexpr Tuning max_tcp_sessions{16, 64, 64};
inline constexpr Tuning max_udp_sessions{16, 8192, 512};
inline constexpr Tuning udp_session_idle_ms{5000, 600000, 60000};
inline constexpr Tuning ipv4_prefix{24, 30, 30};
inline constexpr Tuning verification_port{1, 65535, 80};
inline constexpr Tuning network_change_settle_ms{0, 10000, 1000};
// The session count never goes below this, whatever the memory bound says.
inline constexpr std::uint64_t min_tcp_sessions = 16;
}  // namespace tuning

}  // namespace qc::runtime
