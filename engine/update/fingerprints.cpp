/*
 * Builds the values that are compared to decide what a live update may change: the tunnel
 * settings, the preparation inputs, and each pool's candidates in a fixed order. Durations given
 * in milliseconds saturate instead of overflowing, and the DNS peer address is put in canonical
 * form.
 */
#include "update/fingerprints.h"

#include <algorithm>
#include <tuple>

#include <boost/asio/ip/address.hpp>

namespace qc::update {
namespace {

std::chrono::nanoseconds from_ms(std::uint64_t ms) {
  // Saturate rather than overflow for absurd counts.
  constexpr std::uint64_t max_ms = std::chrono::nanoseconds::max().count() / 1'000'000;
  // For example, ms = max_ms + 1 is clamped to max_ms, the largest millisecond count whose
  // nanoseconds still fit the duration's signed 64-bit count.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, max_ms)));
}

auto fields(const runtime::CandidateStartConfig& c) {
  // Candidates are ordered lexicographically by these six fields, in this order.
  return std::tie(c.candidate_id, c.egress_id, c.endpoint_uri, c.server_address,
                  c.relay_endpoint_uri, c.relay_server_address);
}

}  // namespace

SharedSettings SharedSettings::of(const runtime::StartConfig& config) {
  SharedSettings s;
  s.idle = from_ms(config.timeout.idle_ms);
  s.udp_session_idle = from_ms(config.tun.udp_session_idle_ms);
  s.mtu = config.tun.mtu;
  s.packet_channel_capacity = config.tun.packet_channel_capacity;
  s.tcp_channel_capacity = config.tun.tcp_channel_capacity;
  s.udp_channel_capacity = config.tun.udp_channel_capacity;
  s.max_tcp_sessions = config.tun.max_tcp_sessions;
  s.max_udp_sessions = config.tun.max_udp_sessions;
  s.tcp_receive_buffer_bytes = config.tun.tcp_receive_buffer_bytes;
  s.tcp_send_buffer_bytes = config.tun.tcp_send_buffer_bytes;
  s.connect_ms = config.timeout.connect_ms;
  if (config.virtual_dns_peer) {
    boost::system::error_code ec;
    // Parsing and printing again makes two spellings of the same address compare equal, for
    // example an IPv6 address written with and without zero compression.
    auto address = boost::asio::ip::make_address(*config.virtual_dns_peer, ec);
    // The reader refuses anything else; should text slip through, it is
    // compared as given.
    s.virtual_dns_peer = ec ? *config.virtual_dns_peer : address.to_string();
  }
  return s;
}

PreparationFingerprint PreparationFingerprint::of(const runtime::StartConfig& config) {
  return {config.verification, config.receive_bandwidth_bps, config.initial_padding_bytes,
          config.timeout, config.reality_client_version};
}

PoolFingerprint PoolFingerprint::of(std::vector<runtime::CandidateStartConfig> candidates,
                                    bool is_default, PreparationFingerprint preparation,
                                    std::optional<std::string> main_exit_country_code) {
  // Sorting makes the fingerprint independent of the order in which candidates were listed.
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return fields(a) < fields(b); });
  // A non-default pool drops the code, so a change of main exit country alone never makes its
  // fingerprint differ.
  if (!is_default) main_exit_country_code.reset();
  return {std::move(candidates), std::move(preparation), std::move(main_exit_country_code),
          is_default};
}

}  // namespace qc::update
