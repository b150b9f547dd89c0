/*
 * Validates the start inputs and builds both the engine's StartConfig and the reported ProfilePlan
 * from them. profile_start_config parses the smart pool, the optional options text and then the
 * profile. It keeps the candidates whose endpoints parse, picks the main one, and fills engine
 * settings through tuning picks that bound or default each value. Tunnel address, DNS peer, trace
 * target and reselection settings are derived next, and routing is built only when options were
 * given. The first rejected input returns its StartError.
 */
#include "policy/route_mode.h"
#include "runtime/profile_start_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "contract/destination.h"
#include "contract/host.h"
#include "core/endpoint.h"
#include "core/profile.h"
#include "kit/big_endian.h"
#include "kit/unicode_space.h"
#include "runtime/smart_pool.h"
#include "runtime/text_rules.h"
#include "runtime/tun_settings.h"
#include "runtime/tuning.h"

namespace qc::runtime {
namespace {

// Host of the public HTTP trace service that answers "/cdn-cgi/trace" with a
// "loc=" line; a deployment setting.
constexpr std::string_view kDefaultTraceHost = "www.cloudflare.com";
constexpr std::string_view kDefaultTracePath = "/cdn-cgi/trace";
constexpr std::uint16_t kDefaultTracePort = 80;
constexpr contract::Host::Ipv4Bytes kDefaultTunAddress{172, 19, 0, 1};

// Size limits on inputs. Exceeding one is rejected as invalid_configuration, not truncated.
constexpr std::size_t kOptionsMaxBytes = 16384;
constexpr std::size_t kRulePackagePathMaxBytes = 4096;
constexpr std::uint64_t kRulePackageMinBytes = 40;
constexpr std::uint64_t kRulePackageMaxBytes = 33554432;
constexpr std::size_t kMaxPools = 16;
constexpr std::size_t kMaxPoolCandidates = 512;
constexpr std::size_t kMaxPoolRuleSets = 64;

// A usable candidate with its parsed endpoint.
struct Usable {
  CandidateStartConfig start;
  core::EndpointConfig endpoint;
};

// Accepts only an absolute path to a file that stat can reach, with a size from 40 bytes to 32 MiB
// inclusive. The file itself is not opened.
bool rule_package_usable(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.size() > kRulePackagePathMaxBytes) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  auto size = static_cast<std::uint64_t>(info.st_size);
  return size >= kRulePackageMinBytes && size <= kRulePackageMaxBytes;
}

// Each id is searched among the earlier ones, so any duplicate rejects the list. The scan is
// quadratic but bounded by the 512-id limit.
bool valid_main_candidate_ids(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > kMaxPoolCandidates) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!safe_identifier(ids[i])) return false;
    if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) != ids.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

struct ReadOptions {
  ConnectionOptions options;
  std::optional<std::string> exit_country;
};

// Checks run in this order: size, option syntax, route mode, rule package file, main candidate
// ids, main exit country. The first failure's error is returned.
Expected<ReadOptions, StartError> read_options(std::string_view text) {
  if (text.empty() || text.size() > kOptionsMaxBytes) return unexpected(StartError::invalid_configuration);
  auto options = read_connection_options(text);
  if (!options) return unexpected(options.error());
  if (!policy::parse_route_mode(options->route_mode)) return unexpected(StartError::invalid_configuration);
  if (!rule_package_usable(options->rule_package_path)) return unexpected(StartError::invalid_configuration);
  if (options->main_candidate_ids && !valid_main_candidate_ids(*options->main_candidate_ids)) {
    return unexpected(StartError::invalid_configuration);
  }
  auto country = main_exit_country(*options);
  if (!country) return unexpected(country.error());
  return ReadOptions{std::move(*options), std::move(*country)};
}

// Candidates whose endpoint or relay fails to parse are skipped, not rejected, so the result may
// be empty. A relay is kept only when both the candidate and the relay are VLESS.
std::vector<Usable> usable_candidates(const std::vector<core::ProfileCandidate>& profile) {
  std::vector<Usable> usable;
  for (const auto& candidate : profile) {
    auto endpoint = core::parse_endpoint(candidate.endpoint_uri.expose());
    if (!endpoint) continue;
    CandidateStartConfig start;
    start.candidate_id = candidate.candidate_id;
    start.egress_id = candidate.egress_id;
    start.endpoint_uri = std::string(candidate.endpoint_uri.expose());
    start.server_address = endpoint_address(endpoint->server(), endpoint->port());
    if (candidate.relay_uri) {
      // Relays exist only for VLESS candidates behind VLESS relays.
      if (!endpoint->is_vless()) continue;
      auto relay = core::parse_endpoint(candidate.relay_uri->expose());
      if (!relay || !relay->is_vless()) continue;
      start.relay_endpoint_uri = std::string(candidate.relay_uri->expose());
      start.relay_server_address = endpoint_address(relay->server(), relay->port());
    }
    usable.push_back({std::move(start), std::move(*endpoint)});
  }
  return usable;
}

std::array<std::uint8_t, 3> reality_client_version(const std::optional<std::string>& text) {
  constexpr std::array<std::uint8_t, 3> fallback{26, 3, 27};
  if (!text) return fallback;
  std::string_view rest = kit::trim_unicode_space(*text);
  std::array<std::uint8_t, 3> version{};
  for (std::size_t part = 0; part < 3; ++part) {
    auto dot = rest.find('.');
    if ((part < 2) != (dot != std::string_view::npos)) return fallback;
    std::string_view number = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    // A decimal number 0 to 255, an optional leading "+" allowed.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    if (number.empty()) return fallback;
    unsigned value = 0;
    for (char c : number) {
      if (c < '0' || c > '9') return fallback;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit stops overflow, so "0300" fails on reaching 300, while leading
      // zeros such as "007" are allowed.
      if (value > 255) return fallback;
    }
    version[part] = static_cast<std::uint8_t>(value);
  }
  return version;
}

std::uint32_t to_u32(const contract::Host::Ipv4Bytes& b) { return kit::load_be32(b.data()); }

contract::Host::Ipv4Bytes from_u32(std::uint32_t v) {
  contract::Host::Ipv4Bytes b{};
  kit::store_be32(b.data(), v);
  return b;
}

struct TunnelAddress {
  contract::Host::Ipv4Bytes address;
  std::uint8_t prefix;
  contract::Host::Ipv4Bytes peer;
};

bool private_ipv4(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

TunnelAddress tunnel_address(const TunInput& tun) {
  auto prefix = static_cast<std::uint8_t>(tuning::ipv4_prefix.pick(tun.ipv4_prefix));
  std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
  std::uint32_t address = to_u32(kDefaultTunAddress);
  if (tun.ipv4_address) {
    if (auto parsed = contract::parse_ipv4_literal(*tun.ipv4_address)) {
      std::uint32_t candidate = to_u32(*parsed);
      std::uint32_t network = candidate & mask;
      std::uint32_t broadcast = network | ~mask;
      if (private_ipv4(candidate) && candidate != network && candidate != broadcast) address = candidate;
    }
  }
  std::uint32_t network = address & mask;
  std::uint32_t peer = address == network + 1 ? network + 2 : network + 1;
  return {from_u32(address), prefix, from_u32(peer)};
}

// Each field falls back on its own: the host when it is absent or does not parse as a destination,
// the port when it is absent or zero, the path when it is absent or fails valid_verification_path.
VerificationConfig verification_target(const VerificationInput& input) {
  VerificationConfig verification;
  verification.host = input.host && contract::Destination::parse(*input.host, kDefaultTracePort)
                          ? *input.host
                          : std::string(kDefaultTraceHost);
  verification.port = input.port && *input.port != 0 ? *input.port : kDefaultTracePort;
  verification.path = input.path && valid_verification_path(*input.path) ? *input.path : std::string(kDefaultTracePath);
  return verification;
}

// Each spec's value passes through a Tuning bounded by the spec's min and max, with the
// ReselectParameters default as fallback. It then lands in the wide or narrow member the spec
// names.
ReselectSettings reselect_settings(const ReselectInput& input) {
  ReselectSettings settings;
  settings.enabled = input.enabled;
  settings.main_scope = input.main_scope;
  settings.extra_scope = input.extra_scope;
  const ReselectParameters defaults;
  for (const auto& spec : kReselectParameterSpecs) {
    std::uint64_t fallback = spec.wide != nullptr ? defaults.*spec.wide : defaults.*spec.narrow;
    std::uint64_t value = Tuning{spec.min, spec.max, fallback}.pick(input.number(spec.key));
    if (spec.wide != nullptr) {
      settings.parameters.*spec.wide = value;
    } else {
      settings.parameters.*spec.narrow = static_cast<std::uint32_t>(value);
    }
  }
  return settings;
}

// Besides the size and identifier checks, exactly one pool must be the default. routing_config
// relies on this when it dereferences the default pool it finds.
bool pools_hold_invariants(const std::vector<PoolStartConfig>& pools) {
  if (pools.empty() || pools.size() > kMaxPools) return false;
  std::size_t defaults = 0;
  for (const auto& pool : pools) {
    if (pool.is_default) ++defaults;
    if (!safe_identifier(pool.tag)) return false;
    if (pool.candidate_ids.size() > kMaxPoolCandidates || pool.rule_sets.size() > kMaxPoolRuleSets) return false;
    if (!std::all_of(pool.candidate_ids.begin(), pool.candidate_ids.end(), [](const std::string& id) { return safe_identifier(id); })) return false;
    if (!std::all_of(pool.rule_sets.begin(), pool.rule_sets.end(), [](const std::string& name) { return safe_identifier(name); })) return false;
  }
  return defaults == 1;
}

// Without explicit pools, one default pool tagged with the selector tag holds every usable
// candidate. Main candidate ids from the options then replace the default pool's members, and at
// least one of them must be usable. The verification host joins the probe domains, which are then
// sorted and deduplicated.
Expected<RoutingStartConfig, StartError> routing_config(const QuorCoreInput& input, const ReadOptions& read,
                                                        const std::vector<Usable>& usable,
                                                        const VerificationConfig& verification) {
  std::vector<PoolStartConfig> pools;
  if (!input.pools.empty()) {
    for (const auto& pool : input.pools) pools.push_back({pool.tag, pool.candidate_ids, pool.rule_sets, pool.is_default});
  } else {
    PoolStartConfig only{input.selector_tag, {}, {}, true};
    for (const auto& candidate : usable) only.candidate_ids.push_back(candidate.start.candidate_id);
    pools.push_back(std::move(only));
  }
  if (!pools_hold_invariants(pools)) return unexpected(StartError::invalid_configuration);

  auto main_pool = std::find_if(pools.begin(), pools.end(), [](const PoolStartConfig& p) { return p.is_default; });
  if (read.options.main_candidate_ids) main_pool->candidate_ids = *read.options.main_candidate_ids;
  bool names_usable = std::any_of(main_pool->candidate_ids.begin(), main_pool->candidate_ids.end(), [&](const std::string& id) {
    return std::any_of(usable.begin(), usable.end(), [&](const Usable& u) { return u.start.candidate_id == id; });
  });
  if (!names_usable) return unexpected(StartError::unsupported_profile);

  RoutingStartConfig routing;
  routing.route_mode = read.options.route_mode;
  routing.rule_package_path = read.options.rule_package_path;
  routing.probe_domains = probe_domains(input.probe_urls);
  if (std::find(routing.probe_domains.begin(), routing.probe_domains.end(), verification.host) ==
      routing.probe_domains.end()) {
    routing.probe_domains.push_back(verification.host);
  }
  // Sorting comes first because unique removes only adjacent duplicates.
  std::sort(routing.probe_domains.begin(), routing.probe_domains.end());
  routing.probe_domains.erase(std::unique(routing.probe_domains.begin(), routing.probe_domains.end()),
                              routing.probe_domains.end());
  routing.pools = std::move(pools);
  routing.main_exit_country_code = read.exit_country;
  return routing;
}

}  // namespace

// An absent smart pool is parsed as empty text, so its settings come from parse_smart_pool's
// handling of that text.
Expected<ProfileStart, StartError> profile_start_config(std::string_view profile,
                                                        std::optional<std::string_view> smart_pool,
                                                        std::optional<std::string_view> options,
                                                        bool require_socket_protection) {
  // 1. Smart pool.
  auto pool_input = parse_smart_pool(smart_pool.value_or(std::string_view{}));
  if (!pool_input) return unexpected(StartError::invalid_configuration);
  const QuorCoreInput& input = *pool_input;

  // 2. Options.
  std::optional<ReadOptions> read;
  if (options) {
    auto parsed = read_options(*options);
    if (!parsed) return unexpected(parsed.error());
    read = std::move(*parsed);
  }

  // 3-5. Profile, usable candidates, main candidate.
  auto candidates = core::parse_connect_profile(profile);
  if (!candidates) return unexpected(StartError::unsupported_profile);
  std::vector<Usable> usable = usable_candidates(*candidates);
  // Without main candidate ids, the first usable candidate is the main one. With them, the main
  // one is the first usable candidate in profile order whose id is listed, so the order of the
  // list does not set priority.
  auto main = usable.begin();
  if (read && read->options.main_candidate_ids) {
    const auto& wanted = *read->options.main_candidate_ids;
    main = std::find_if(usable.begin(), usable.end(), [&](const Usable& u) {
      return std::find(wanted.begin(), wanted.end(), u.start.candidate_id) != wanted.end();
    });
  }
  // An empty usable list also ends here, since begin equals end.
  if (main == usable.end()) return unexpected(StartError::unsupported_profile);

  ProfileStart result;
  StartConfig& config = result.config;
  ProfilePlan& plan = result.plan;
  config.candidate_id = main->start.candidate_id;
  config.endpoint_uri = main->start.endpoint_uri;
  config.server_address = main->start.server_address;
  plan.candidate_id = main->start.candidate_id;
  plan.egress_id = main->start.egress_id;
  plan.endpoint = main->endpoint.summary_record();

  // 6. Engine settings.
  config.receive_bandwidth_bps = tuning::receive_bandwidth_bps.pick(input.receive_bandwidth_bps);
  config.reality_client_version = reality_client_version(input.reality_client_version);
  config.initial_padding_bytes = tuning::initial_padding_bytes.pick(input.initial_padding_bytes);
  config.require_socket_protection = require_socket_protection;
  config.startup_wait_ms = tuning::startup_wait_ms.pick(input.startup_wait_ms);
  config.candidate_settle_ms = tuning::candidate_settle_ms.pick(input.candidate_settle_ms);
  config.timeout.connect_ms = tuning::connect_ms.pick(input.timeout.connect_ms);
  config.timeout.handshake_ms = tuning::handshake_ms.pick(input.timeout.handshake_ms);
  config.timeout.idle_ms = tuning::idle_ms.pick(input.timeout.idle_ms);
  config.tun = tun_config_from(input.tun);

  // 7. Tunnel address and DNS peer.
  TunnelAddress tunnel = tunnel_address(input.tun);
  config.virtual_dns_peer = contract::format_ipv4(tunnel.peer);
  plan.tun.mtu = config.tun.mtu;
  plan.tun.ipv4_address = contract::format_ipv4(tunnel.address);
  plan.tun.ipv4_prefix = tunnel.prefix;
  plan.tun.dns_servers = {*config.virtual_dns_peer};

  // 8. Bootstrap resolvers.
  config.bootstrap_dns_servers = valid_dns_servers(&input.tun.dns_servers);

  // 9. Egress-check target.
  config.verification = verification_target(input.verification);

  // 10. Routing, only with options.
  if (read) {
    // The verification target must already be set, because routing adds its host to the probe
    // domains.
    auto routing = routing_config(input, *read, usable, *config.verification);
    if (!routing) return unexpected(routing.error());
    config.routing = std::move(*routing);
  }

  // 11-12. Reselection and network changes.
  config.reselect = reselect_settings(input.reselect);
  plan.reselect = config.reselect;
  // Network-change handling stays on unless the input turns it off.
  config.network_change.enabled = input.network_change.enabled.value_or(true);
  config.network_change.settle_delay =
      std::chrono::milliseconds(tuning::network_change_settle_ms.pick(input.network_change.settle_ms));

  // Candidates are moved out last. The main candidate's fields were copied earlier, and usable is
  // not read after this.
  config.candidates.reserve(usable.size());
  for (auto& candidate : usable) config.candidates.push_back(std::move(candidate.start));
  return result;
}

}  // namespace qc::runtime
