/*
 * Derives and checks pieces of a start configuration: range validation, the timeout policy, the
 * main exit country, endpoint address text, bootstrap DNS lists, probe domains and redacted
 * printing. The helpers do not call one another, apart from valid_dns_servers falling back to the
 * defaults. Validation reports invalid_configuration before socket_protection_required, so the
 * protection error appears only for a configuration whose ranges all hold.
 */
#include "runtime/start_config.h"

#include <string>

#include "contract/destination.h"
#include "contract/host.h"
#include "core/url.h"
#include "kit/unicode_space.h"
#include "runtime/text_rules.h"

namespace qc::runtime {
namespace {

bool is_ip_literal(std::string_view text) {
  return contract::parse_ipv4_literal(text).has_value() || contract::parse_ipv6_literal(text).has_value();
}

bool in_range(std::uint64_t value, std::uint64_t min, std::uint64_t max) { return value >= min && value <= max; }

// Milliseconds as a duration; values past one day are capped one step past
// it so they stay out of range without overflowing nanoseconds.
contract::Duration milliseconds(std::uint64_t ms) {
  // Capping before the cast to int64_t means values of 2^63 and above cannot turn negative; for
  // example, 90000000 becomes 86400001.
  constexpr std::uint64_t cap = 86400001;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms < cap ? ms : cap));
}

}  // namespace

std::vector<std::string> default_bootstrap_dns_servers() { return {"1.1.1.1", "8.8.8.8"}; }

Expected<void, StartError> validate_start_config(const StartConfig& config, bool protector_offered) {
  // A bandwidth of 0 is accepted as a case of its own; any other bandwidth must lie in
  // 1000000..10000000000. Of a verification block, only the path is checked.
  bool ranges_hold =
      in_range(config.endpoint_uri.size(), 1, 8192) && in_range(config.startup_wait_ms, 100, 60000) &&
      (config.receive_bandwidth_bps == 0 || in_range(config.receive_bandwidth_bps, 1000000, 10000000000)) &&
      config.initial_padding_bytes <= 16384 && config.candidate_settle_ms <= 15000 &&
      in_range(config.tun.udp_session_idle_ms, 1, 86400000) &&
      (!config.verification || valid_verification_path(config.verification->path));
  if (!ranges_hold) return unexpected(StartError::invalid_configuration);
  // This check comes after the ranges, so a configuration with a range error reports
  // invalid_configuration even when protection is also missing.
  if (config.require_socket_protection && !protector_offered) {
    return unexpected(StartError::socket_protection_required);
  }
  return {};
}

Expected<contract::TimeoutPolicy, contract::RuntimeContractError> timeout_policy(const StartConfig& config) {
  return contract::TimeoutPolicy::create(milliseconds(config.timeout.connect_ms),
                                         milliseconds(config.timeout.handshake_ms),
                                         milliseconds(config.timeout.idle_ms));
}

Expected<std::optional<std::string>, StartError> main_exit_country(const ConnectionOptions& options) {
  // An absent code and a blank code both succeed with no country.
  if (!options.main_exit_country_code) return std::optional<std::string>{};
  auto code = kit::trim_unicode_space(*options.main_exit_country_code);
  if (code.empty()) return std::optional<std::string>{};
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The code must be exactly two ASCII letters after trimming: "usa" and "u1" fail, while " de "
  // becomes "DE".
  if (code.size() != 2 || !is_letter(code[0]) || !is_letter(code[1])) {
    return unexpected(StartError::invalid_configuration);
  }
  std::string upper(code);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::optional<std::string>{std::move(upper)};
}

std::string endpoint_address(std::string_view host, std::uint16_t port) {
  std::string port_text = std::to_string(port);
  // IP literals are rewritten through the format functions, and IPv6 gets brackets so the port's
  // colon cannot be confused with the address; host names are used as given.
  if (auto v4 = contract::parse_ipv4_literal(host)) return contract::format_ipv4(*v4) + ":" + port_text;
  if (auto v6 = contract::parse_ipv6_literal(host)) return "[" + contract::format_ipv6(*v6) + "]:" + port_text;
  return std::string(host) + ":" + port_text;
}

std::vector<std::string> valid_dns_servers(const std::vector<std::string>* servers) {
  std::vector<std::string> kept;
  if (servers != nullptr) {
    for (const auto& server : *servers) {
      // Non-IP entries such as host names are skipped without counting, and the list stops at four
      // valid literals.
      if (kept.size() == 4) break;
      if (is_ip_literal(server)) kept.push_back(server);
    }
  }
  // An empty, null or all-invalid list falls back to the built-in resolvers instead of leaving
  // none.
  if (kept.empty()) return default_bootstrap_dns_servers();
  return kept;
}

std::vector<std::string> probe_domains(const std::vector<std::string>& urls) {
  std::vector<std::string> hosts;
  for (const auto& text : urls) {
    // The cap of 16 counts kept hosts only; URLs without a host, or whose host is not a valid
    // destination, are skipped.
    if (hosts.size() == 16) break;
    auto url = core::parse_url(text);
    if (!url || !url->host || url->host->empty()) continue;
    std::string host = core::ascii_lowercase(*url->host);
    // Port 443 serves only to check that the host is a valid destination; the port is not stored.
    if (!contract::Destination::parse(host, 443)) continue;
    hosts.push_back(std::move(host));
  }
  return hosts;
}

// Identifiers are printed, the endpoint and relay URIs become markers, and server addresses are
// left out.
std::ostream& operator<<(std::ostream& out, const CandidateStartConfig& candidate) {
  return out << "CandidateStartConfig { candidate_id: " << candidate.candidate_id
             << ", egress_id: " << candidate.egress_id << ", endpoint_uri: [REDACTED], relay: "
             << (candidate.relay_endpoint_uri ? "[REDACTED]" : "none") << " }";
}

// Only the candidate id, a count of candidates and whether routing is present are printed; the
// endpoint is masked.
std::ostream& operator<<(std::ostream& out, const StartConfig& config) {
  return out << "StartConfig { candidate_id: " << config.candidate_id.value_or("none")
             << ", endpoint_uri: [REDACTED], candidates: " << config.candidates.size()
             << ", routed: " << (config.routing ? "yes" : "no") << " }";
}

}  // namespace qc::runtime
