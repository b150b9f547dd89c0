/*
 * Shapes the account state for the page. display_country_code finds each line's country,
 * apply_display_line_selection ranks countries and names the recommended line, and
 * sanitize_app_payload_for_display strips endpoint keys and credentials. app_payload_for_display
 * runs latency enrichment, then selection, then sanitising, on its own copy of the payload.
 * install_display_preparation stores that pipeline in AppState, and remember_ai_egress writes into
 * the cached session state under its mutex.
 */
#include "app/backend/lines/display.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include "app/core/line_selection.h"
#include "kit/unicode_space.h"

namespace qv::app::lines {
namespace {

using nlohmann::json;
namespace selection = quorvelin_core::selection;

// Every key here is erased from each line object by sanitize_app_payload_for_display; a key absent
// from a line is simply skipped by the erase.
constexpr std::array<std::string_view, 12> kLineSecretKeys = {
    "connectUri", "provider", "protocol", "host", "port", "endpoint",
    "serverName", "uuid", "publicKey", "shortId", "transport", "password"};

struct CountryKeywords {
  std::string_view code;
  std::array<std::string_view, 3> keywords;  // empty entries unused
};

// Searched in row order and, within a row, keyword order, so the first row with any hit wins: a
// name holding both "japan" and "korea" gives "JP". Keywords must already be lower case, since
// they are matched against lower_for_search output.
constexpr std::array<CountryKeywords, 8> kCountryKeywords = {{
    {"JP", {"日本", "japan", "tokyo"}},
    {"KR", {"韩国", "korea", "seoul"}},
    {"SG", {"新加坡", "singapore", ""}},
    {"TW", {"台湾", "taiwan", "taipei"}},
    {"HK", {"香港", "hong kong", "hongkong"}},
    {"US", {"美国", "united states", "los angeles"}},
    {"DE", {"德国", "germany", "frankfurt"}},
    {"GB", {"英国", "united kingdom", "london"}},
}};

// Empty for a non-object, a missing key or a non-string value, so callers need no type checks.
std::string string_or_empty(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Lower-case for the keyword search. The keywords are ASCII or have no case,
// so only letters whose lower case holds ASCII matter: the ASCII capitals,
// KELVIN SIGN (U+212A, to "k") and CAPITAL I WITH DOT ABOVE (U+0130, to "i"
// and a combining dot).
std::string lower_for_search(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      // Skips the two remaining bytes of the three-byte sequence matched above; the loop's own
      // increment covers the first.
      i += 2;
    } else if (text.substr(i, 2) == "\xC4\xB0") {
      out += "i\xCC\x87";
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

json sanitize_app_payload_for_display(json payload) {
  if (!payload.is_object()) return payload;
  auto connection = payload.find("connection");
  if (connection == payload.end() || !connection->is_object()) return payload;
  connection->erase("uriProfile");
  connection->erase("connectUri");
  auto lines = connection->find("lines");
  if (lines == connection->end() || !lines->is_array()) return payload;
  for (json& line : *lines) {
    if (!line.is_object()) continue;
    for (std::string_view key : kLineSecretKeys) line.erase(std::string(key));
  }
  return payload;
}

std::string display_country_code(const json& line) {
  // The service's code is trimmed of Unicode space and upper-cased first, so " jp " becomes "JP";
  // anything not two bytes long, such as "JPN" or empty, falls through to the keyword search.
  std::string own = ascii_upper(std::string(qc::kit::trim_unicode_space(string_or_empty(line, "countryCode"))));
  if (own.size() == 2) return own;
  // Name, region and provider are searched as one lower-cased text, so a name "Tokyo 01" with no
  // region gives "tokyo 01  ", which holds "tokyo" and yields "JP".
  std::string search = lower_for_search(string_or_empty(line, "name") + " " + string_or_empty(line, "region") + " " +
                                        string_or_empty(line, "provider"));
  for (const auto& row : kCountryKeywords) {
    for (std::string_view keyword : row.keywords) {
      // Empty keyword slots are skipped, because finding an empty string would match every line.
      if (!keyword.empty() && search.find(keyword) != std::string::npos) return std::string(row.code);
    }
  }
  return {};
}

json apply_display_line_selection(json payload, const std::optional<std::string>& selected_line_id) {
  static const json::json_pointer kLines("/connection/lines");
  if (payload.is_object() && payload.contains(kLines) && payload.at(kLines).is_array()) {
    json& lines = payload.at(kLines);
    // first is the index of the country's first line and breaks ties; best is the lowest
    // line_latency among its lines.
    struct Country {
      std::size_t first = 0;
      std::int64_t best = 0;
    };
    std::map<std::string, Country> countries;
    std::vector<std::string> codes;
    codes.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Codes are computed for every element, objects or not, so codes[i] lines up with lines[i]
      // in the writing loop below.
      codes.push_back(display_country_code(lines[i]));
      if (codes.back().empty()) continue;
      std::int64_t latency = selection::line_latency(lines[i]);
      auto [it, fresh] = countries.try_emplace(codes.back(), Country{i, latency});
      // try_emplace keeps the index of the first line seen; later lines of the same country can
      // only lower best.
      if (!fresh) it->second.best = std::min(it->second.best, latency);
    }
    std::vector<std::pair<std::string, Country>> order(countries.begin(), countries.end());
    // Lowest best latency ranks first, ties go to the country seen earlier: JP lines at 80 and 30
    // ms (first at index 0) and a US line at 40 ms (index 1) give JP rank 0 and US rank 1.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      if (a.second.best != b.second.best) return a.second.best < b.second.best;
      return a.second.first < b.second.first;
    });
    std::map<std::string, std::uint64_t> rank;
    for (std::size_t r = 0; r < order.size(); ++r) rank[order[r].first] = r;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].is_object()) continue;
      lines[i]["countryCode"] = codes[i];
      // Lines with no country get the largest uint64 rank, so they sort after every ranked
      // country; ranks count from 0.
      lines[i]["countryRank"] = codes[i].empty() ? std::numeric_limits<std::uint64_t>::max() : rank[codes[i]];
    }
  }

  // The remembered line wins only while selection still finds it usable; otherwise the fastest
  // usable line is recommended, and neither may exist.
  auto confirmed = selection::valid_usable_line_id(payload, selected_line_id);
  auto chosen = confirmed ? confirmed : selection::fastest_usable_line_id(payload);
  std::string chosen_name;
  if (chosen && payload.is_object() && payload.contains(kLines) && payload.at(kLines).is_array()) {
    // The first line whose string id equals the chosen id supplies the name; a match without a
    // string name leaves it empty.
    for (const json& line : payload.at(kLines)) {
      if (!line.is_object()) continue;
      auto id = line.find("id");
      if (id != line.end() && id->is_string() && id->get_ref<const std::string&>() == *chosen) {
        chosen_name = string_or_empty(line, "name");
        break;
      }
    }
  }
  if (payload.is_object()) {
    auto connection = payload.find("connection");
    if (connection != payload.end() && connection->is_object()) {
      (*connection)["recommendedLineId"] = chosen.value_or("");
      (*connection)["recommendedLineName"] = chosen_name;
      // Any clientSelectedLineId already in the payload is dropped unless the remembered line is
      // confirmed usable.
      if (confirmed) {
        (*connection)["clientSelectedLineId"] = *confirmed;
      } else {
        connection->erase("clientSelectedLineId");
      }
    }
  }
  return payload;
}

json app_payload_for_display(const std::optional<std::string>& selected_line_id, const json& payload, bool force_probe,
                             bool connected, const LatencyProbeOptions& options) {
  // The fallback is made from the untouched payload before the try, so a throw anywhere in
  // enrichment or selection still yields a sanitised copy and never the raw endpoints.
  json fallback = sanitize_app_payload_for_display(payload);
  try {
    json enriched = enrich_app_payload_with_local_latencies(payload, force_probe, connected, options);
    return sanitize_app_payload_for_display(apply_display_line_selection(std::move(enriched), selected_line_id));
  } catch (...) {
    return fallback;
  }
}

void install_display_preparation(AppState& state, std::function<bool()> connected) {
  // connected is moved into the closure and called on every preparation, so each payload sees the
  // flag as it is then; the latency options stay at their defaults.
  state.prepare_for_display = [connected = std::move(connected)](const std::optional<std::string>& selected_line_id,
                                                                 const json& payload, bool force_probe) {
    return app_payload_for_display(selected_line_id, payload, force_probe, connected());
  };
}

void remember_ai_egress(AppState& state, const std::optional<json>& ai_egress) {
  if (!ai_egress) return;
  // Copied before the lock is taken, so the session mutex is held only for the write.
  json copy = *ai_egress;
  std::lock_guard guard(state.session_mutex);
  auto& app = state.session.app;
  // Nothing is stored when no account state is cached or it has no object "connection"; the egress
  // value is then dropped.
  if (!app || !app->is_object()) return;
  auto connection = app->find("connection");
  if (connection == app->end() || !connection->is_object()) return;
  (*connection)["aiEgress"] = std::move(copy);
}

}  // namespace qv::app::lines
