#pragma once
// The start configuration: the complete description of one connection, and
// the connection options the daemon passes beside profile and smart pool.
// Records holding endpoint URIs print redacted.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "contract/timeout_policy.h"
#include "kit/expected.h"
#include "runtime/reselect_settings.h"
#include "runtime/start_error.h"

namespace qc::runtime {

struct TimeoutConfig {
  std::uint64_t connect_ms = 0;
  std::uint64_t handshake_ms = 0;
  std::uint64_t idle_ms = 0;

  friend bool operator==(const TimeoutConfig&, const TimeoutConfig&) = default;
};

struct TunConfig {
  std::uint64_t mtu = 0;
  std::uint64_t packet_channel_capacity = 0;
  std::uint64_t tcp_channel_capacity = 0;
  std::uint64_t udp_channel_capacity = 0;
  std::uint32_t tcp_receive_buffer_bytes = 0;
  std::uint32_t tcp_send_buffer_bytes = 0;
  std::uint64_t max_tcp_sessions = 0;
  std::uint64_t max_udp_sessions = 0;
  std::uint64_t udp_session_idle_ms = 0;

  friend bool operator==(const TunConfig&, const TunConfig&) = default;
};

struct VerificationConfig {
  std::string host;
  std::uint16_t port = 0;
  std::string path;

  // Equal when port, host and path are equal (bytes, case-sensitive).
  friend bool operator==(const VerificationConfig&, const VerificationConfig&) = default;
};

struct CandidateStartConfig {
  std::string candidate_id;
  std::string egress_id;
  std::string endpoint_uri;
  std::string server_address;
  std::optional<std::string> relay_endpoint_uri;
  std::optional<std::string> relay_server_address;

  friend bool operator==(const CandidateStartConfig&, const CandidateStartConfig&) = default;
};

struct PoolStartConfig {
  std::string tag;
  std::vector<std::string> candidate_ids;
  std::vector<std::string> rule_sets;
  bool is_default = false;

  friend bool operator==(const PoolStartConfig&, const PoolStartConfig&) = default;
};

struct RoutingStartConfig {
  std::string route_mode;
  std::string rule_package_path;
  std::vector<std::string> probe_domains;
  std::vector<PoolStartConfig> pools;
  std::optional<std::string> main_exit_country_code;

  friend bool operator==(const RoutingStartConfig&, const RoutingStartConfig&) = default;
};

struct NetworkChangeSettings {
  bool enabled = true;
  std::chrono::milliseconds settle_delay{1000};

  friend bool operator==(const NetworkChangeSettings&, const NetworkChangeSettings&) = default;
};

// The built-in bootstrap resolvers, in their fixed order.
std::vector<std::string> default_bootstrap_dns_servers();

struct StartConfig {
  std::optional<std::string> candidate_id;
  std::string endpoint_uri;
  std::string server_address;
  std::vector<std::string> bootstrap_dns_servers = default_bootstrap_dns_servers();
  std::optional<std::string> virtual_dns_peer;
  std::uint64_t receive_bandwidth_bps = 0;
  std::array<std::uint8_t, 3> reality_client_version{26, 3, 27};
  std::uint64_t initial_padding_bytes = 0;
  bool require_socket_protection = false;
  std::uint64_t startup_wait_ms = 0;
  std::uint64_t candidate_settle_ms = 2000;
  TimeoutConfig timeout;
  TunConfig tun;
  std::optional<VerificationConfig> verification;
  std::vector<CandidateStartConfig> candidates;
  std::optional<RoutingStartConfig> routing;
  // Members without a JSON key, filled from the smart pool.
  ReselectSettings reselect;
  NetworkChangeSettings network_change;

  friend bool operator==(const StartConfig&, const StartConfig&) = default;
};

struct ConnectionOptions {
  std::string route_mode;
  std::string rule_package_path;
  std::optional<std::vector<std::string>> main_candidate_ids;
  std::optional<std::string> main_exit_country_code;

  friend bool operator==(const ConnectionOptions&, const ConnectionOptions&) = default;
};

// Strict JSON readers. Any departure from the record's JSON form (unknown,
// duplicate or missing key, wrong type, refused null, fraction or exponent,
// number wider than the field, trailing text, NUL inside a path, an invalid
// verification path) is StartError::invalid_configuration.
Expected<StartConfig, StartError> read_start_config(std::string_view json_text);
Expected<ConnectionOptions, StartError> read_connection_options(std::string_view json_text);

// Ranges checked before a handle is taken; socket_protection_required only
// when every range holds.
Expected<void, StartError> validate_start_config(const StartConfig& config, bool protector_offered);

Expected<contract::TimeoutPolicy, contract::RuntimeContractError> timeout_policy(const StartConfig& config);

// Absent, or two ASCII letters in upper case; anything else is invalid.
Expected<std::optional<std::string>, StartError> main_exit_country(const ConnectionOptions& options);

// "192.0.2.1:443", "[2001:db8::1]:443" or "name:8443".
std::string endpoint_address(std::string_view host, std::uint16_t port);

// The first four IP literals of the list, or the defaults when none is valid.
std::vector<std::string> valid_dns_servers(const std::vector<std::string>* servers);

// Lower-cased hosts of absolute URLs that are valid destinations on port 443,
// in URL order, at most 16.
std::vector<std::string> probe_domains(const std::vector<std::string>& urls);

// Redacted diagnostics: URIs and addresses never appear.
std::ostream& operator<<(std::ostream& out, const StartConfig& config);
std::ostream& operator<<(std::ostream& out, const CandidateStartConfig& candidate);

}  // namespace qc::runtime
