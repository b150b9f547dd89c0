#pragma once
// The smart-pool document: engine tuning, proxy pools, probe URLs and
// reselection settings sent beside every connection profile. The reader is
// lenient: anything missing, mistyped or unreadable is absent and takes its
// default later; only an oversized document fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/expected.h"
#include "runtime/reselect_settings.h"

namespace qc::runtime {

inline constexpr std::size_t kSmartPoolMaxBytes = 65536;
inline constexpr std::string_view kDefaultSelectorTag = "quorvelin-smart";

struct TimeoutInput {
  std::optional<std::uint64_t> connect_ms;
  std::optional<std::uint64_t> handshake_ms;
  std::optional<std::uint64_t> idle_ms;
};

struct TunInput {
  std::optional<std::uint64_t> mtu;
  std::optional<std::uint64_t> packet_channel_capacity;
  std::optional<std::uint64_t> tcp_channel_capacity;
  std::optional<std::uint64_t> udp_channel_capacity;
  std::optional<std::uint32_t> tcp_receive_buffer_bytes;
  std::optional<std::uint32_t> tcp_send_buffer_bytes;
  std::optional<std::uint64_t> max_tcp_sessions;
  std::optional<std::uint64_t> max_udp_sessions;
  std::optional<std::uint64_t> udp_session_idle_ms;
  std::optional<std::string> ipv4_address;
  std::optional<std::uint8_t> ipv4_prefix;
  std::vector<std::string> dns_servers;  // at most 16
};

struct VerificationInput {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> path;
};

struct NetworkChangeInput {
  std::optional<bool> enabled;
  std::optional<std::uint64_t> settle_ms;
};

struct PoolInput {
  std::string tag;
  std::vector<std::string> candidate_ids;  // identifiers, at most 512
  std::vector<std::string> rule_sets;      // identifiers, at most 64
  bool is_default = false;
};

struct ReselectInput {
  bool enabled = false;  // only JSON true enables
  ReselectScope main_scope = ReselectScope::egress;
  ReselectScope extra_scope = ReselectScope::egress;
  // (key, value) for each numeric key that held a readable number, in table order.
  std::vector<std::pair<std::string_view, std::uint64_t>> numbers;

  std::optional<std::uint64_t> number(std::string_view name) const;
};

struct QuorCoreInput {
  std::optional<std::uint64_t> receive_bandwidth_bps;
  std::optional<std::string> reality_client_version;
  std::optional<std::uint64_t> initial_padding_bytes;
  std::optional<std::uint64_t> startup_wait_ms;
  std::optional<std::uint64_t> candidate_settle_ms;
  TimeoutInput timeout;
  TunInput tun;
  VerificationInput verification;
  NetworkChangeInput network_change;
  std::string selector_tag{kDefaultSelectorTag};
  std::vector<std::string> probe_urls;  // at most 64
  std::vector<PoolInput> pools;         // empty, or at most 16 with exactly one default
  ReselectInput reselect;
};

enum class SmartPoolError { too_large };

Expected<QuorCoreInput, SmartPoolError> parse_smart_pool(std::string_view text);

// The lenient readers (exposed for tests).
// Unsigned integers; integral non-negative floats up to 2^53-1; strings of
// 1 to 20 ASCII digits (after trimming) that fit in 64 bits.
std::optional<std::uint64_t> integer(const nlohmann::json* value);
// Trimmed, non-empty, de-duplicated strings of an array, at most `limit`.
std::vector<std::string> string_list(const nlohmann::json* value, std::size_t limit);

}  // namespace qc::runtime
