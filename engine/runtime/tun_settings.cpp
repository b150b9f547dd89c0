/*
 * Turns raw tunnel numbers into a TunConfig whose fields lie within their tuning ranges, and then
 * into the data plane's TunRuntimeConfig. Each field passes through its Tuning::pick, and the TCP
 * session count is further bounded by the buffer memory budget. clamped_tun_config sends an
 * already built TunConfig through the same path, so a configuration read or edited elsewhere gets
 * identical treatment.
 */
#include "runtime/tun_settings.h"

#include <algorithm>
#include <chrono>

#include "runtime/tuning.h"

namespace qc::runtime {

TunConfig tun_config_from(const TunInput& input) {
  TunConfig tun;
  tun.mtu = tuning::mtu.pick(input.mtu);
  tun.packet_channel_capacity = tuning::packet_channel_capacity.pick(input.packet_channel_capacity);
  tun.tcp_channel_capacity = tuning::tcp_channel_capacity.pick(input.tcp_channel_capacity);
  tun.udp_channel_capacity = tuning::udp_channel_capacity.pick(input.udp_channel_capacity);
  // The cast cannot truncate, because pick returns either a value within 16384..131072 or the
  // default 65536.
  tun.tcp_receive_buffer_bytes =
      static_cast<std::uint32_t>(tuning::tcp_receive_buffer_bytes.pick(input.tcp_receive_buffer_bytes));
  tun.tcp_send_buffer_bytes = static_cast<std::uint32_t>(tuning::tcp_send_buffer_bytes.pick(input.tcp_send_buffer_bytes));
  std::uint64_t requested = tuning::max_tcp_sessions.pick(input.max_tcp_sessions);
  // Bounds the requested count by the budget for these buffer sizes; with 131072-byte buffers, a
  // request of 64 becomes 48.
  auto bounded = TunRuntimeConfig::max_sessions_within_memory_budget(tun.tcp_receive_buffer_bytes,
                                                                     tun.tcp_send_buffer_bytes, requested);
  // No bound (nullopt) or a bound under 16 yields 16, so the count never drops below
  // tuning::min_tcp_sessions even when the budget would call for fewer.
  tun.max_tcp_sessions = std::max<std::uint64_t>(tuning::min_tcp_sessions, bounded.value_or(tuning::min_tcp_sessions));
  tun.max_udp_sessions = tuning::max_udp_sessions.pick(input.max_udp_sessions);
  tun.udp_session_idle_ms = tuning::udp_session_idle_ms.pick(input.udp_session_idle_ms);
  return tun;
}

TunConfig clamped_tun_config(const TunConfig& tun) {
  TunInput input;
  input.mtu = tun.mtu;
  input.packet_channel_capacity = tun.packet_channel_capacity;
  input.tcp_channel_capacity = tun.tcp_channel_capacity;
  input.udp_channel_capacity = tun.udp_channel_capacity;
  input.tcp_receive_buffer_bytes = tun.tcp_receive_buffer_bytes;
  input.tcp_send_buffer_bytes = tun.tcp_send_buffer_bytes;
  input.max_tcp_sessions = tun.max_tcp_sessions;
  input.max_udp_sessions = tun.max_udp_sessions;
  input.udp_session_idle_ms = tun.udp_session_idle_ms;
  return tun_config_from(input);
}

// Clamps first, so out-of-range values never reach the data plane. The TCP idle time is copied as
// given and is not range-checked here.
TunRuntimeConfig tun_runtime_config(const TunConfig& tun, contract::Duration tcp_idle_timeout) {
  TunConfig clamped = clamped_tun_config(tun);
  TunRuntimeConfig config;
  config.tcp_idle_timeout = tcp_idle_timeout;
  config.udp_idle_timeout = std::chrono::milliseconds(clamped.udp_session_idle_ms);
  config.mtu = clamped.mtu;
  config.packet_channel_capacity = clamped.packet_channel_capacity;
  config.tcp_channel_capacity = clamped.tcp_channel_capacity;
  config.udp_channel_capacity = clamped.udp_channel_capacity;
  config.max_tcp_sessions = clamped.max_tcp_sessions;
  config.max_udp_sessions = clamped.max_udp_sessions;
  config.tcp_receive_buffer_bytes = clamped.tcp_receive_buffer_bytes;
  config.tcp_send_buffer_bytes = clamped.tcp_send_buffer_bytes;
  return config;
}

}  // namespace qc::runtime
