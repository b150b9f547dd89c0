// Strict typed reading of StartConfig and ConnectionOptions from JSON text.

#include <initializer_list>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "contract/host.h"
#include "runtime/start_config.h"
#include "runtime/strict_json.h"
#include "runtime/text_rules.h"

namespace qc::runtime {
namespace {

using nlohmann::json;

// Thrown inside this file only; every reader entry point turns it into
// invalid_configuration.
struct Refused {};

// Every helper below calls this the moment a value breaks its rule, so no reader ever returns a
// partly filled record; the throw unwinds straight to read_record.
[[noreturn]] void refuse() { throw Refused{}; }

// One JSON object read against a record's key list.
class Fields {
 public:
  // Refuses non-objects and any key outside the known list, so a misspelled or extra key fails the
  // whole record instead of being ignored. object_ points into value, so value must outlive this
  // Fields. Duplicate keys never reach here because parse_strict_json refuses them.
  Fields(const json& value, std::initializer_list<std::string_view> known) {
    if (!value.is_object()) refuse();
    object_ = &value.get_ref<const json::object_t&>();
    for (const auto& [name, unused] : *object_) {
      bool defined = false;
      for (auto key : known) defined = defined || key == name;
      if (!defined) refuse();
    }
  }

  // Present and not null; required keys refuse absence, "or null" keys map
  // null to absent, other keys refuse null.
  const json* required(std::string_view key) const {
    // Absent or null both refuse. For example, "endpointUri": null fails exactly like a missing
    // endpointUri.
    const json* value = find(key);
    if (value == nullptr || value->is_null()) refuse();
    return value;
  }
  // Null and absence are treated alike and both return nullptr, so the caller leaves the optional
  // field unset.
  const json* nullable(std::string_view key) const {
    const json* value = find(key);
    return value == nullptr || value->is_null() ? nullptr : value;
  }
  // Absence returns nullptr so the caller keeps the record's default value, while an explicit null
  // refuses. For example, "candidateSettleMs": null fails, but omitting the key keeps the default.
  const json* defaulted(std::string_view key) const {
    const json* value = find(key);
    if (value != nullptr && value->is_null()) refuse();
    return value;
  }

 private:
  // The returned pointer refers into the parsed document and stays valid only while that document
  // lives.
  const json* find(std::string_view key) const {
    auto it = object_->find(std::string(key));
    return it == object_->end() ? nullptr : &it->second;
  }
  const json::object_t* object_ = nullptr;
};

// Values are never coerced: 5 or true given for a text field refuses rather than being turned into
// a string.
std::string text(const json* value) {
  if (!value->is_string()) refuse();
  return value->get<std::string>();
}

// Accepts both integer tags nlohmann can give a non-negative number and refuses negatives,
// booleans and strings. Fractions never get here because the strict parser rejects them.
std::uint64_t unsigned_number(const json* value, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  std::uint64_t number = 0;
  if (value->is_number_unsigned()) {
    number = value->get<std::uint64_t>();
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(value->get<std::int64_t>());
  } else {
    refuse();
  }
  // The bound is checked before any caller narrows the value. For example, a port of 70000 against
  // max 65535 refuses instead of wrapping to 4464.
  if (number > max) refuse();
  return number;
}

bool flag(const json* value) {
  if (!value->is_boolean()) refuse();
  return value->get<bool>();
}

// An empty array gives an empty list, and a single non-string element refuses the whole list.
std::vector<std::string> text_list(const json* value) {
  if (!value->is_array()) refuse();
  std::vector<std::string> list;
  for (const auto& element : *value) list.push_back(text(&element));
  return list;
}

// Paths reach the file system; a NUL would silently cut them.
std::string path_text(const json* value) {
  std::string path = text(value);
  if (path.find('\0') != std::string::npos) refuse();
  return path;
}

// All three timeouts are required; zero is accepted here and no upper bound applies beyond 64
// bits.
TimeoutConfig read_timeout(const json& value) {
  Fields fields(value, {"connectMs", "handshakeMs", "idleMs"});
  return {unsigned_number(fields.required("connectMs")), unsigned_number(fields.required("handshakeMs")),
          unsigned_number(fields.required("idleMs"))};
}

TunConfig read_tun(const json& value) {
  Fields fields(value, {"mtu", "packetChannelCapacity", "tcpChannelCapacity", "udpChannelCapacity",
                        "tcpReceiveBufferBytes", "tcpSendBufferBytes", "maxTcpSessions", "maxUdpSessions",
                        "udpSessionIdleMs"});
  // The two buffer sizes are cast to uint32_t, so they are bounded first; the other fields here
  // are read with only the 64-bit limit.
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  TunConfig tun;
  tun.mtu = unsigned_number(fields.required("mtu"));
  tun.packet_channel_capacity = unsigned_number(fields.required("packetChannelCapacity"));
  tun.tcp_channel_capacity = unsigned_number(fields.required("tcpChannelCapacity"));
  tun.udp_channel_capacity = unsigned_number(fields.required("udpChannelCapacity"));
  tun.tcp_receive_buffer_bytes =
      static_cast<std::uint32_t>(unsigned_number(fields.required("tcpReceiveBufferBytes"), u32_max));
  tun.tcp_send_buffer_bytes =
      static_cast<std::uint32_t>(unsigned_number(fields.required("tcpSendBufferBytes"), u32_max));
  tun.max_tcp_sessions = unsigned_number(fields.required("maxTcpSessions"));
  tun.max_udp_sessions = unsigned_number(fields.required("maxUdpSessions"));
  tun.udp_session_idle_ms = unsigned_number(fields.required("udpSessionIdleMs"));
  return tun;
}

VerificationConfig read_verification(const json& value) {
  Fields fields(value, {"host", "port", "path"});
  VerificationConfig verification;
  verification.host = text(fields.required("host"));
  // A port of 0 passes this reader; only values above 65535 are refused before the cast to
  // uint16_t.
  verification.port = static_cast<std::uint16_t>(unsigned_number(fields.required("port"), 65535));
  verification.path = text(fields.required("path"));
  // The path goes into the request line of the egress check.
  if (!valid_verification_path(verification.path)) refuse();
  return verification;
}

// The four identifying strings are required and may be empty. The two relay fields are nullable,
// so null or absence leaves them unset.
CandidateStartConfig read_candidate(const json& value) {
  Fields fields(value, {"candidateId", "egressId", "endpointUri", "serverAddress", "relayEndpointUri",
                        "relayServerAddress"});
  CandidateStartConfig candidate;
  candidate.candidate_id = text(fields.required("candidateId"));
  candidate.egress_id = text(fields.required("egressId"));
  candidate.endpoint_uri = text(fields.required("endpointUri"));
  candidate.server_address = text(fields.required("serverAddress"));
  if (const json* relay = fields.nullable("relayEndpointUri")) candidate.relay_endpoint_uri = text(relay);
  if (const json* relay = fields.nullable("relayServerAddress")) candidate.relay_server_address = text(relay);
  return candidate;
}

// All four keys are required, including default, and either list may be empty.
PoolStartConfig read_pool(const json& value) {
  Fields fields(value, {"tag", "candidateIds", "ruleSets", "default"});
  PoolStartConfig pool;
  pool.tag = text(fields.required("tag"));
  pool.candidate_ids = text_list(fields.required("candidateIds"));
  pool.rule_sets = text_list(fields.required("ruleSets"));
  pool.is_default = flag(fields.required("default"));
  return pool;
}

// Nothing here checks that pool candidateIds name real candidates, or that only one pool is marked
// default.
RoutingStartConfig read_routing(const json& value) {
  Fields fields(value, {"routeMode", "rulePackagePath", "probeDomains", "pools", "mainExitCountryCode"});
  RoutingStartConfig routing;
  routing.route_mode = text(fields.required("routeMode"));
  routing.rule_package_path = path_text(fields.required("rulePackagePath"));
  routing.probe_domains = text_list(fields.required("probeDomains"));
  const json* pools = fields.required("pools");
  // Iterating a JSON object would yield its values, so without this check an object given for
  // "pools" would be read as if it were an array.
  if (!pools->is_array()) refuse();
  for (const auto& pool : *pools) routing.pools.push_back(read_pool(pool));
  if (const json* code = fields.nullable("mainExitCountryCode")) routing.main_exit_country_code = text(code);
  return routing;
}

// Host names are refused; only text that one of the two literal parsers accepts passes.
bool is_ip_literal(std::string_view text) {
  return contract::parse_ipv4_literal(text).has_value() || contract::parse_ipv6_literal(text).has_value();
}

// Keys are read in declaration order, but the first broken rule throws, so the order does not
// change which inputs are accepted.
StartConfig read_start(const json& value) {
  Fields fields(value, {"candidateId", "endpointUri", "serverAddress", "bootstrapDnsServers", "virtualDnsPeer",
                        "receiveBandwidthBps", "realityClientVersion", "initialPaddingBytes",
                        "requireSocketProtection", "startupWaitMs", "candidateSettleMs", "timeout", "tun",
                        "verification", "candidates", "routing"});
  StartConfig config;
  if (const json* id = fields.nullable("candidateId")) config.candidate_id = text(id);
  config.endpoint_uri = text(fields.required("endpointUri"));
  config.server_address = text(fields.required("serverAddress"));
  if (const json* servers = fields.defaulted("bootstrapDnsServers")) config.bootstrap_dns_servers = text_list(servers);
  if (const json* peer = fields.nullable("virtualDnsPeer")) {
    config.virtual_dns_peer = text(peer);
    if (!is_ip_literal(*config.virtual_dns_peer)) refuse();
  }
  config.receive_bandwidth_bps = unsigned_number(fields.required("receiveBandwidthBps"));
  if (const json* version = fields.defaulted("realityClientVersion")) {
    // Exactly three elements, each from 0 to 255. For example, [1, 8, 1] fills all three bytes,
    // while [1, 8] or [1, 8, 256] refuses.
    if (!version->is_array() || version->size() != 3) refuse();
    for (std::size_t i = 0; i < 3; ++i) {
      config.reality_client_version[i] = static_cast<std::uint8_t>(unsigned_number(&(*version)[i], 255));
    }
  }
  config.initial_padding_bytes = unsigned_number(fields.required("initialPaddingBytes"));
  config.require_socket_protection = flag(fields.required("requireSocketProtection"));
  config.startup_wait_ms = unsigned_number(fields.required("startupWaitMs"));
  if (const json* settle = fields.defaulted("candidateSettleMs")) config.candidate_settle_ms = unsigned_number(settle);
  config.timeout = read_timeout(*fields.required("timeout"));
  config.tun = read_tun(*fields.required("tun"));
  if (const json* verification = fields.nullable("verification")) config.verification = read_verification(*verification);
  // Null refuses and absence keeps the default list; the array check guards the loop for the same
  // reason as pools in read_routing.
  if (const json* candidates = fields.defaulted("candidates")) {
    if (!candidates->is_array()) refuse();
    for (const auto& candidate : *candidates) config.candidates.push_back(read_candidate(candidate));
  }
  if (const json* routing = fields.nullable("routing")) config.routing = read_routing(*routing);
  // A configuration given whole has reselection off and both scopes off; the
  // network-change defaults are the record's own.
  return config;
}

// mainCandidateIds is nullable, so null and absence alike leave the option unset rather than
// giving an empty list.
ConnectionOptions read_options(const json& value) {
  Fields fields(value, {"routeMode", "rulePackagePath", "mainCandidateIds", "mainExitCountryCode"});
  ConnectionOptions options;
  options.route_mode = text(fields.required("routeMode"));
  options.rule_package_path = path_text(fields.required("rulePackagePath"));
  if (const json* ids = fields.nullable("mainCandidateIds")) options.main_candidate_ids = text_list(ids);
  if (const json* code = fields.nullable("mainExitCountryCode")) options.main_exit_country_code = text(code);
  return options;
}

// A parse failure and a schema refusal both become invalid_configuration, so callers cannot tell
// malformed text from a well-formed record that breaks a rule. Only Refused is caught here.
template <class Record, class Reader>
Expected<Record, StartError> read_record(std::string_view json_text, Reader reader) {
  auto document = parse_strict_json(json_text);
  if (!document) return unexpected(StartError::invalid_configuration);
  try {
    return reader(*document);
  } catch (const Refused&) {
    return unexpected(StartError::invalid_configuration);
  }
}

}  // namespace

// Takes the full start record; only the fields read_start reads come from the text, and every
// other field keeps its default.
Expected<StartConfig, StartError> read_start_config(std::string_view json_text) {
  return read_record<StartConfig>(json_text, read_start);
}

Expected<ConnectionOptions, StartError> read_connection_options(std::string_view json_text) {
  return read_record<ConnectionOptions>(json_text, read_options);
}

}  // namespace qc::runtime
