/*
 * Reads the lines under /connection/lines of the account payload, decides which may be connected
 * to and ranks them by latency. line_latency normalizes the service's pingMs and
 * line_is_connect_candidate filters lines. valid_usable_line_id and fastest_usable_line_id combine
 * both over the payload. Nothing is cached; every call re-reads the JSON.
 */
#include "app/core/line_selection.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "kit/unicode_space.h"

namespace quorvelin_core::selection {
namespace {

using nlohmann::json;

const json* lines_of(const json& payload) {
  static const json::json_pointer kLines("/connection/lines");
  // A missing /connection/lines path, or a non-array there, yields null.
  if (!payload.contains(kLines)) return nullptr;
  const json& lines = payload.at(kLines);
  return lines.is_array() ? &lines : nullptr;
}

// A decimal signed 64-bit integer with an optional sign and at least one digit.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  // Only one sign is accepted: in "+-5" the second sign fails the digit loop.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so INT64_MIN still fits.
  std::string signed_text = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // from_chars reports out-of-range text such as "9223372036854775808" as an error, which becomes
  // none.
  if (error != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::int64_t raw_latency(const json& line) {
  if (!line.is_object()) return kMissingLatencyMs;
  auto it = line.find("pingMs");
  if (it == line.end()) return kMissingLatencyMs;
  const json& ping = *it;
  // Unsigned JSON numbers above INT64_MAX count as missing rather than wrapping to a negative
  // value.
  if (ping.is_number_unsigned()) {
    auto value = ping.get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(INT64_MAX) ? kMissingLatencyMs : static_cast<std::int64_t>(value);
  }
  if (ping.is_number_integer()) return ping.get<std::int64_t>();
  if (ping.is_string()) {
    // Strings are trimmed and then parsed in full, so " 42 " gives 42 and "42ms" gives the missing
    // value.
    auto parsed = parse_i64(qc::kit::trim_unicode_space(ping.get_ref<const std::string&>()));
    return parsed ? *parsed : kMissingLatencyMs;
  }
  return kMissingLatencyMs;
}

std::string_view string_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

std::int64_t line_latency(const json& line) {
  std::int64_t value = raw_latency(line);
  // Zero and negative readings also count as missing: pingMs 0 or -5 gives 999999.
  return value <= 0 ? kMissingLatencyMs : value;
}

bool line_is_connect_candidate(const json& line) {
  if (!line.is_object()) return false;
  auto status = line.find("status");
  // Only the exact string "bad" excludes a line; "Bad" or a non-string status does not.
  if (status != line.end() && status->is_string() && status->get_ref<const std::string&>() == "bad") return false;
  auto uri = line.find("connectUri");
  if (uri == line.end() || !uri->is_string()) return false;
  if (qc::kit::trim_unicode_space(uri->get_ref<const std::string&>()).empty()) return false;
  auto dedicated = line.find("dedicated");
  // A dedicated flag excludes the line only when it is the boolean true.
  return !(dedicated != line.end() && dedicated->is_boolean() && dedicated->get<bool>());
}

std::optional<std::string> valid_usable_line_id(const json& payload, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  std::string_view wanted = qc::kit::trim_unicode_space(*id);
  if (wanted.empty()) return std::nullopt;
  const json* lines = lines_of(payload);
  if (!lines) return std::nullopt;
  for (const json& line : *lines) {
    if (!line.is_object()) continue;
    auto line_id = line.find("id");
    if (line_id == line.end() || !line_id->is_string()) continue;
    // The stored id must equal the trimmed wanted id exactly, so an id stored with surrounding
    // spaces never matches.
    if (line_id->get_ref<const std::string&>() == wanted && line_is_connect_candidate(line)) {
      return std::string(wanted);
    }
  }
  return std::nullopt;
}

std::optional<std::string> fastest_usable_line_id(const json& payload) {
  const json* lines = lines_of(payload);
  if (!lines) return std::nullopt;
  std::vector<const json*> candidates;
  for (const json& line : *lines) {
    if (line_is_connect_candidate(line)) candidates.push_back(&line);
  }
  // Latency is read afresh in each comparison; string_view compares bytes as
  // unsigned (char_traits<char>::compare), a prefix sorting first.
  std::stable_sort(candidates.begin(), candidates.end(), [](const json* a, const json* b) {
    // Ties on latency fall to the name member, where a missing name reads as empty and sorts
    // first. Full ties keep payload order, so two 40 ms lines named "b" and "a" put "a" first.
    std::int64_t la = line_latency(*a), lb = line_latency(*b);
    if (la != lb) return la < lb;
    return string_member(*a, "name") < string_member(*b, "name");
  });
  if (candidates.empty()) return std::nullopt;
  const json& first = *candidates.front();
  auto id = first.find("id");
  // Only the top-ranked line is examined; if it lacks a string id, the result is none and the next
  // line is not tried.
  if (id == first.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace quorvelin_core::selection
