/*
 * Builds the engine's profile text and the chosen country's main candidate ids from the connection
 * JSON, answering each failure with one of the fixed messages defined here. profile walks "lines"
 * and checks each id for validity and duplicates. It strips the service's own metadata from each
 * connectUri through kept_lines, then writes fresh candidate and egress header lines ahead of the
 * kept text. main_candidate_ids finds the country's entry under "/directions/items" and checks its
 * lineIds. The string_views held during a call point into the passed JSON, which must outlive the
 * call.
 */
#include "app/core/connection_payload.h"

#include <unordered_set>

#include "core/text.h"
#include "kit/unicode_space.h"

namespace quorvelin_core::connection_payload {
namespace {

using nlohmann::json;

// These fixed user-facing messages are compared byte for byte by the tests, so changing one means
// changing the tests too.
constexpr const char* kMissingLines = "缺少线路配置，请刷新后重试";
constexpr const char* kBadLineId = "服务端线路标识无效或重复";
constexpr const char* kNoEndpoint = "线路缺少连接地址";
constexpr const char* kNoUsableLine = "没有可用线路配置，请刷新后重试";
constexpr const char* kNoDirections = "服务端未下发所选地区的候选范围";
constexpr const char* kNoCountryLines = "所选国家和地区暂无可用线路";
constexpr const char* kBadCountryLineId = "所选地区的线路标识无效";

// A string member trimmed; a missing key or another type reads as empty.
std::string_view trimmed_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return qc::kit::trim_unicode_space(it->get_ref<const std::string&>());
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The text lines of a connectUri that stay in the block: trimmed, non-empty,
// not the service's own candidate or egress metadata.
std::vector<std::string_view> kept_lines(std::string_view uri_text) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The <= bound lets the last segment be read even when empty: "a\n" yields "a" and then "", and
  // the empty one is dropped below.
  while (start <= uri_text.size()) {
    std::size_t end = uri_text.find('\n', start);
    if (end == std::string_view::npos) end = uri_text.size();
    std::string_view line = uri_text.substr(start, end - start);
    // Removing a CR before trimming makes CRLF text behave like LF text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = qc::kit::trim_unicode_space(line);
    // Old candidate and egress lines are dropped so profile can write its own; other # lines, such
    // as relay or purpose lines, are kept.
    if (!line.empty() && !starts_with(line, kCandidatePrefix) && !starts_with(line, kEgressPrefix)) {
      kept.push_back(line);
    }
    start = end + 1;
  }
  return kept;
}

}  // namespace

bool valid_identifier(std::string_view text) noexcept { return qc::core::safe_identifier(text); }

Result<std::string> profile(const json& connection) {
  using R = Result<std::string>;
  if (!connection.is_object()) return R::failure(kMissingLines);
  auto lines = connection.find("lines");
  if (lines == connection.end() || !lines->is_array()) return R::failure(kMissingLines);

  std::unordered_set<std::string_view> seen;
  std::string text;
  bool any_block = false;
  for (const json& line : *lines) {
    std::string_view uri_text = trimmed_member(line, "connectUri");
    // Lines with a blank or non-string connectUri are skipped before their id is checked, so an
    // invalid id on such a line is not an error.
    if (uri_text.empty()) continue;
    std::string_view id = trimmed_member(line, "id");
    std::string_view logical = trimmed_member(line, "logicalLineId");
    // A blank or missing logicalLineId falls back to the line id as the egress.
    std::string_view egress = logical.empty() ? id : logical;
    if (!valid_identifier(id) || !valid_identifier(egress)) return R::failure(kBadLineId);
    // Duplicates are judged after trimming, so " a" and "a " collide; the set holds views into the
    // JSON, valid only for this call.
    if (!seen.insert(id).second) return R::failure(kBadLineId);

    auto kept = kept_lines(uri_text);
    bool has_endpoint = false;
    // At least one kept line must not start with '#', so a block of only comment lines has no
    // endpoint; kept lines are never empty, so front() always has a character.
    for (std::string_view kept_line : kept) has_endpoint = has_endpoint || kept_line.front() != '#';
    if (!has_endpoint) return R::failure(kNoEndpoint);

    // Blocks are separated by exactly one line feed and the text never ends with one; since kept
    // lines are non-empty, no empty line appears anywhere.
    if (any_block) text += '\n';
    any_block = true;
    text.append(kCandidatePrefix).append(id).append("\n");
    text.append(kEgressPrefix).append(egress);
    for (std::string_view kept_line : kept) text.append("\n").append(kept_line);
  }
  // Having every line skipped, or no lines at all, gives the no-usable-line message rather than an
  // empty text.
  if (!any_block) return R::failure(kNoUsableLine);
  return R::success(std::move(text));
}

Result<std::optional<std::vector<std::string>>> main_candidate_ids(const json& connection,
                                                                    std::string_view country) {
  using R = Result<std::optional<std::vector<std::string>>>;
  // An empty country means no restriction: the result is a success holding none, and the JSON is
  // not read.
  if (country.empty()) return R::success(std::nullopt);
  static const json::json_pointer kItems("/directions/items");
  if (!connection.is_object() || !connection.contains(kItems)) return R::failure(kNoDirections);
  const json& items = connection.at(kItems);
  if (!items.is_array()) return R::failure(kNoDirections);

  const json* match = nullptr;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    auto code = item.find("countryCode");
    // The country is compared untrimmed, first by length and then ignoring ASCII case: "jP"
    // matches JP, while " JP" and "JPN" do not. Only the first matching item counts.
    if (code != item.end() && code->is_string() &&
        ascii_equal_ignoring_case(code->get_ref<const std::string&>(), country)) {
      match = &item;
      break;
    }
  }
  if (!match) return R::failure(kNoCountryLines);
  auto line_ids = match->find("lineIds");
  if (line_ids == match->end() || !line_ids->is_array()) return R::failure(kNoCountryLines);

  std::vector<std::string> ids;
  std::unordered_set<std::string> taken;
  for (const json& entry : *line_ids) {
    std::string_view id = entry.is_string() ? qc::kit::trim_unicode_space(entry.get_ref<const std::string&>())
                                            : std::string_view();
    // Any invalid entry, including a non-string or blank one, fails the whole list instead of
    // being skipped.
    if (!valid_identifier(id)) return R::failure(kBadCountryLineId);
    // First-occurrence order is kept: [a, b, a] gives [a, b].
    if (taken.insert(std::string(id)).second) ids.emplace_back(id);
  }
  if (ids.empty()) return R::failure(kNoCountryLines);
  return R::success(std::move(ids));
}

}  // namespace quorvelin_core::connection_payload
