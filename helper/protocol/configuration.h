#pragma once
// The connection a "start", "configure" or "update_connection" request asks
// for ("configuration" of the request), read from its JSON once. The
// application writes it, the daemon reads it, and the engine's connection
// options are written from it.
//
// Members, in ascending key order as they travel: "clientUID",
// "countryPreference", "mainCandidateIds", "profile", "routeMode",
// "rulePackageHash", "smartPool". Others are ignored.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/protocol/country_code.h"
#include "helper/protocol/route_mode.h"

namespace qv::helper {

// The daemon's limits; the engine's own are narrower and its plan refuses
// what lies between.
inline constexpr std::size_t kMaxProfileBytes = 524288;
inline constexpr std::size_t kMaxSmartPoolBytes = 262144;

struct Configuration {
  std::string profile;     // non-empty, at most kMaxProfileBytes
  std::string smart_pool;  // may be empty, at most kMaxSmartPoolBytes
  RouteMode route_mode = RouteMode::Rule;
  // "countryPreference" as sent (any JSON value); nullopt when absent. The
  // tunnel state echoes it unchanged.
  std::optional<nlohmann::json> country_preference;
  // The requested exit country, parsed from a string "countryPreference";
  // empty for none, for a blank one and for one that is no string.
  CountryCode exit_country;
  // A string "countryPreference" that is no country code, normalised; the
  // engine's options carry it so the engine refuses the plan in its own
  // words. Empty otherwise.
  std::string unusable_country;
  // Present: a non-empty list, the candidates of the chosen country.
  std::optional<std::vector<std::string>> main_candidate_ids;
  // A string "rulePackageHash" as sent; nullopt when absent or no string.
  std::optional<std::string> rule_package_hash;
  // "clientUID" when it is an unsigned 32-bit number; the daemon sets it to
  // the peer's user id whatever the client sent.
  std::optional<std::uint32_t> client_uid;

  // The "countryPreference" a tunnel state shows: as sent, "" when absent.
  nlohmann::json shown_country_preference() const { return country_preference.value_or(""); }
  // The exit country text the engine is asked for: "" for none.
  const std::string& requested_exit_country() const {
    return unusable_country.empty() ? exit_country.text() : unusable_country;
  }
};

// The first check a configuration fails, in the order the daemon reports
// them: Incomplete before anything else, NoLinesForRegion only after the rule
// pack has been chosen.
enum class ConfigurationFault {
  None,
  Incomplete,        // not an object, empty, or "profile"/"smartPool"/"routeMode" missing or wrong
  NoLinesForRegion,  // "mainCandidateIds" present but not a non-empty array of strings
};

struct ConfigurationReading {
  // Every member that could be read; complete unless `fault` is Incomplete.
  Configuration configuration;
  ConfigurationFault fault = ConfigurationFault::None;
};

ConfigurationReading read_configuration(const nlohmann::json& object);

// The JSON object of a configuration; for one read without fault the same
// bytes as it was read from, members the reader ignores aside.
nlohmann::json to_json(const Configuration& configuration);

}  // namespace qv::helper
