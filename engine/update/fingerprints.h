#pragma once
// The values that decide what a live update may change in place: the tunnel
// settings (never), how candidates are prepared, and each pool's inputs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/start_config.h"

namespace qc::update {

// What the tunnel and data plane were built with.
struct SharedSettings {
  std::chrono::nanoseconds idle{};
  std::chrono::nanoseconds udp_session_idle{};
  std::uint64_t mtu = 0;
  std::uint64_t packet_channel_capacity = 0;
  std::uint64_t tcp_channel_capacity = 0;
  std::uint64_t udp_channel_capacity = 0;
  std::uint64_t max_tcp_sessions = 0;
  std::uint64_t max_udp_sessions = 0;
  std::uint32_t tcp_receive_buffer_bytes = 0;
  std::uint32_t tcp_send_buffer_bytes = 0;
  std::uint64_t connect_ms = 0;
  // Canonical address text: equal only for the same family and address.
  std::optional<std::string> virtual_dns_peer;

  static SharedSettings of(const runtime::StartConfig& config);
  friend bool operator==(const SharedSettings&, const SharedSettings&) = default;
};

struct PreparationFingerprint {
  std::optional<runtime::VerificationConfig> verification;
  std::uint64_t receive_bandwidth_bps = 0;
  std::uint64_t initial_padding_bytes = 0;
  runtime::TimeoutConfig timeout;
  std::array<std::uint8_t, 3> reality_client_version{};

  static PreparationFingerprint of(const runtime::StartConfig& config);
  friend bool operator==(const PreparationFingerprint&, const PreparationFingerprint&) = default;
};

struct PoolFingerprint {
  std::vector<runtime::CandidateStartConfig> candidates;  // sorted field by field
  PreparationFingerprint preparation;
  std::optional<std::string> main_exit_country_code;  // default pool only
  bool is_default = false;

  // The code is kept only for the default pool.
  static PoolFingerprint of(std::vector<runtime::CandidateStartConfig> candidates,
                            bool is_default, PreparationFingerprint preparation,
                            std::optional<std::string> main_exit_country_code);
  friend bool operator==(const PoolFingerprint&, const PoolFingerprint&) = default;
};

}  // namespace qc::update
