/*
 * Reads the smart-pool JSON leniently into a QuorCoreInput. Each field is found through member()
 * and converted by a small reader (integer, text, boolean, narrowed, string_list); a missing or
 * mistyped field is left absent. parse_smart_pool first parses the text as given. If that fails,
 * it retries with overflowing numbers replaced by null, and after that it falls back to JSON null
 * so every lookup yields nothing. Pools pass through read_pool and then read_pools, and
 * reselection numbers are collected in table order with no range check.
 */
#include "runtime/smart_pool.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "kit/unicode_space.h"
#include "runtime/text_rules.h"

namespace qc::runtime {
namespace {

using nlohmann::json;

// This is the largest integer a double holds exactly; integer() refuses integral floats above it.
constexpr double kMaxExactDouble = 9007199254740991.0;  // 2^53 - 1

// The member `key` of `object` when `object` is a JSON object holding it.
const json* member(const json* object, std::string_view key) {
  // A null or non-object input passes through as null, so chained lookups such as
  // member(member(top, "quorCore"), "tun") need no checks between steps.
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// The document with every number beyond a double (1e400, -1e400) replaced by
// null: the JSON reader refuses such a number, and one unreadable value must
// not make the whole document unreadable.
std::string without_overflowing_numbers(std::string_view document) {
  std::string out;
  out.reserve(document.size());
  bool in_string = false;
  for (std::size_t i = 0; i < document.size();) {
    const char c = document[i];
    if (in_string) {
      out.push_back(c);
      // A backslash is copied together with the character after it, so an escaped quote does not
      // end the string.
      if (c == '\\' && i + 1 < document.size()) {
        out.push_back(document[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    // The opening quote is copied by the branch below and turns on string mode, so digits inside
    // keys and values are never rewritten.
    if (c == '"') in_string = true;
    if (c != '-' && (c < '0' || c > '9')) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The token runs over every digit, sign, dot and exponent letter. It is replaced only when
    // strtod reads it as infinite: "1e400" becomes null, while "12.5" and "1e-400" (which
    // underflows rather than overflows) are kept as written.
    std::size_t end = i;
    while (end < document.size() && std::string_view("0123456789+-.eE").find(document[end]) != std::string_view::npos)
      ++end;
    const std::string token(document.substr(i, end - i));
    out += std::isinf(std::strtod(token.c_str(), nullptr)) ? std::string("null") : token;
    i = end;
  }
  return out;
}

// Only plain ASCII digits are accepted, with no sign or spaces. The per-digit check stops at
// 2^64-1: "18446744073709551615" is accepted and "18446744073709551616" is refused.
std::optional<std::uint64_t> digits_value(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A string that trims to nothing counts as absent, so a blank value behaves like a missing key.
std::optional<std::string> text(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto trimmed = kit::trim_unicode_space(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Only JSON true and false count; the string "true" and the number 1 are absent.
std::optional<bool> boolean(const json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// A value is kept only when it fits T: an ipv4Prefix of 300 for uint8_t becomes absent instead of
// wrapping to 44.
template <class T>
std::optional<T> narrowed(std::optional<std::uint64_t> value) {
  if (!value || *value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*value);
}

// Entries rejected by safe_identifier are skipped without counting toward limit, so an early bad
// entry does not shrink how many are kept.
std::vector<std::string> identifiers(std::vector<std::string> list, std::size_t limit) {
  std::vector<std::string> kept;
  for (auto& entry : list) {
    if (kept.size() == limit) break;
    if (safe_identifier(entry)) kept.push_back(std::move(entry));
  }
  return kept;
}

// taken holds the pools already accepted. A tag already used there rejects this whole pool, so the
// first occurrence of a tag wins.
std::optional<PoolInput> read_pool(const json& object, const std::vector<PoolInput>& taken) {
  if (!object.is_object()) return std::nullopt;
  auto tag = text(member(&object, "tag"));
  if (!tag || !safe_identifier(*tag)) return std::nullopt;
  for (const auto& pool : taken) {
    if (pool.tag == *tag) return std::nullopt;
  }
  PoolInput pool;
  pool.tag = std::move(*tag);
  // SIZE_MAX lets string_list pass everything through, so the cap of 512 counts only valid
  // identifiers after trimming and de-duplication.
  pool.candidate_ids = identifiers(string_list(member(&object, "candidateIds"), SIZE_MAX), 512);
  if (pool.candidate_ids.empty()) return std::nullopt;
  pool.rule_sets = identifiers(string_list(member(&object, "ruleSets"), SIZE_MAX), 64);
  // Only the first pool that claims default keeps the flag; later claimants stay as ordinary
  // pools.
  bool default_taken = std::any_of(taken.begin(), taken.end(), [](const PoolInput& p) { return p.is_default; });
  pool.is_default = boolean(member(&object, "default")).value_or(false) && !default_taken;
  return pool;
}

std::vector<PoolInput> read_pools(const json* value) {
  std::vector<PoolInput> taken;
  if (value == nullptr || !value->is_array()) return taken;
  for (const auto& element : *value) {
    if (auto pool = read_pool(element, taken)) taken.push_back(std::move(*pool));
  }
  // Without a default pool the document has no pools; with one, keep it and
  // the first 15 others in document order.
  std::vector<PoolInput> kept;
  // Only non-default pools are counted, so a late default still survives: 20 valid pools with the
  // default last keep pools 1 to 15 plus the default, 16 in all.
  std::size_t others = 0;
  for (auto& pool : taken) {
    if (pool.is_default) {
      kept.push_back(std::move(pool));
    } else if (others < 15) {
      ++others;
      kept.push_back(std::move(pool));
    }
  }
  bool has_default = std::any_of(kept.begin(), kept.end(), [](const PoolInput& p) { return p.is_default; });
  if (!has_default) kept.clear();
  return kept;
}

// object may be null or a non-object; then the result is disabled, has both scopes egress and
// holds no numbers.
ReselectInput read_reselect(const json* object) {
  ReselectInput input;
  input.enabled = boolean(member(object, "enabled")).value_or(false);
  auto scope = [&](std::string_view key) {
    auto name = text(member(object, key));
    auto parsed = name ? parse_reselect_scope(*name) : std::nullopt;
    // An unknown or missing scope name falls back to egress, not to off.
    return parsed.value_or(ReselectScope::egress);
  };
  input.main_scope = scope("mainScope");
  input.extra_scope = scope("extraScope");
  // Each present value is stored as read; spec.min and spec.max are not checked here.
  for (const auto& spec : kReselectParameterSpecs) {
    if (auto value = integer(member(object, spec.key))) input.numbers.emplace_back(spec.key, *value);
  }
  return input;
}

}  // namespace

// This is a linear search over at most 23 pairs, one per table row, comparing keys by content.
std::optional<std::uint64_t> ReselectInput::number(std::string_view name) const {
  for (const auto& [key, value] : numbers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> integer(const json* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->type()) {
    case json::value_t::number_unsigned:
      return value->get<std::uint64_t>();
    case json::value_t::number_integer: {
      auto number = value->get<std::int64_t>();
      // A negative integer is absent rather than wrapped.
      if (number < 0) return std::nullopt;
      return static_cast<std::uint64_t>(number);
    }
    case json::value_t::number_float: {
      double number = value->get<double>();
      // A float is accepted only when it is whole, non-negative and at most 2^53-1: 3.0 yields 3,
      // while 3.5, -1.0 and 1e16 are absent.
      if (!std::isfinite(number) || number < 0.0 || number > kMaxExactDouble || std::trunc(number) != number) {
        return std::nullopt;
      }
      return static_cast<std::uint64_t>(number);
    }
    case json::value_t::string:
      // Numeric strings are trimmed first, so " 42 " yields 42, while "+42" and "4.2" are absent.
      return digits_value(kit::trim_unicode_space(value->get_ref<const std::string&>()));
    default:
      return std::nullopt;
  }
}

std::vector<std::string> string_list(const json* value, std::size_t limit) {
  std::vector<std::string> list;
  if (value == nullptr || !value->is_array()) return list;
  // Views into the document's own strings, which outlive this call.
  std::unordered_set<std::string_view> seen;
  for (const auto& element : *value) {
    if (list.size() >= limit) break;
    if (!element.is_string()) continue;
    auto trimmed = kit::trim_unicode_space(element.get_ref<const std::string&>());
    // Blank and repeated entries do not count toward limit. Duplicates are judged on the trimmed
    // text, so "a" and " a " are the same entry.
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    list.emplace_back(trimmed);
  }
  return list;
}

Expected<QuorCoreInput, SmartPoolError> parse_smart_pool(std::string_view document) {
  // The size check, in bytes, is the only way this function fails.
  if (document.size() > kSmartPoolMaxBytes) return unexpected(SmartPoolError::too_large);
  // Not JSON (the empty text included) reads like an empty object.
  json root = json::parse(document, nullptr, /*allow_exceptions=*/false);
  // The retry only helps when overflowing numbers were the problem. Text that still fails becomes
  // JSON null below, so every lookup finds nothing and all fields take their defaults.
  if (root.is_discarded()) root = json::parse(without_overflowing_numbers(document), nullptr, false);
  if (root.is_discarded()) root = nullptr;
  const json* top = &root;

  QuorCoreInput input;
  // When quorCore is missing or not an object, core is null and every nested value below is
  // absent.
  const json* core = member(top, "quorCore");
  input.receive_bandwidth_bps = integer(member(core, "receiveBandwidthBps"));
  input.reality_client_version = text(member(core, "realityClientVersion"));
  input.initial_padding_bytes = integer(member(core, "initialPaddingBytes"));
  input.startup_wait_ms = integer(member(core, "startupWaitMs"));
  input.candidate_settle_ms = integer(member(core, "candidateSettleMs"));

  const json* timeout = member(core, "timeout");
  input.timeout.connect_ms = integer(member(timeout, "connectMs"));
  input.timeout.handshake_ms = integer(member(timeout, "handshakeMs"));
  input.timeout.idle_ms = integer(member(timeout, "idleMs"));

  const json* tun = member(core, "tun");
  input.tun.mtu = integer(member(tun, "mtu"));
  input.tun.packet_channel_capacity = integer(member(tun, "packetChannelCapacity"));
  input.tun.tcp_channel_capacity = integer(member(tun, "tcpChannelCapacity"));
  input.tun.udp_channel_capacity = integer(member(tun, "udpChannelCapacity"));
  input.tun.tcp_receive_buffer_bytes = narrowed<std::uint32_t>(integer(member(tun, "tcpReceiveBufferBytes")));
  input.tun.tcp_send_buffer_bytes = narrowed<std::uint32_t>(integer(member(tun, "tcpSendBufferBytes")));
  input.tun.max_tcp_sessions = integer(member(tun, "maxTcpSessions"));
  input.tun.max_udp_sessions = integer(member(tun, "maxUdpSessions"));
  input.tun.udp_session_idle_ms = integer(member(tun, "udpSessionIdleMs"));
  input.tun.ipv4_address = text(member(tun, "ipv4Address"));
  input.tun.ipv4_prefix = narrowed<std::uint8_t>(integer(member(tun, "ipv4Prefix")));
  input.tun.dns_servers = string_list(member(tun, "dnsServers"), 16);

  const json* verification = member(core, "verification");
  input.verification.host = text(member(verification, "host"));
  input.verification.port = narrowed<std::uint16_t>(integer(member(verification, "port")));
  input.verification.path = text(member(verification, "path"));

  const json* network_change = member(core, "networkChange");
  input.network_change.enabled = boolean(member(network_change, "enabled"));
  input.network_change.settle_ms = integer(member(network_change, "settleMs"));

  // A missing or non-identifier selectorTag leaves kDefaultSelectorTag in place.
  if (auto tag = text(member(top, "selectorTag")); tag && safe_identifier(*tag)) input.selector_tag = std::move(*tag);
  input.probe_urls = string_list(member(top, "probeUrls"), 64);
  input.pools = read_pools(member(top, "pools"));
  input.reselect = read_reselect(member(top, "reselect"));
  return input;
}

}  // namespace qc::runtime
