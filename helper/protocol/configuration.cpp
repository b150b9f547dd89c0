/*
 * Reads a request's "configuration" object into a Configuration and writes one back out.
 * read_configuration first takes the optional members (country, rule hash, client uid), then
 * requires profile, smartPool and routeMode, and finally checks mainCandidateIds. It returns at
 * the first fault, so a faulted reading still holds every member set before that point. Members of
 * the wrong type are passed over through member and string_member, which return null instead of
 * throwing. to_json writes the three required members and only those optional members that are
 * present.
 */
#include "helper/protocol/configuration.h"

namespace qv::helper {

using nlohmann::json;

namespace {

// Null when the key is absent; the pointer is valid only while `object` lives.
const json* member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* string_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace

ConfigurationReading read_configuration(const json& object) {
  ConfigurationReading reading;
  Configuration& c = reading.configuration;
  // Returning here leaves every member at its default.
  if (!object.is_object() || object.empty()) {
    reading.fault = ConfigurationFault::Incomplete;
    return reading;
  }

  // The value is kept as sent, whatever its type; only a string is parsed. " de " becomes
  // exit_country "DE", while "Germany" becomes unusable_country "GERMANY".
  if (const json* country = member(object, "countryPreference")) {
    c.country_preference = *country;
    if (country->is_string()) {
      const std::string& text = country->get_ref<const std::string&>();
      if (auto code = CountryCode::parse(text)) {
        c.exit_country = std::move(*code);
      } else {
        c.unusable_country = CountryCode::normalise(text);
      }
    }
  }
  if (const std::string* hash = string_member(object, "rulePackageHash")) c.rule_package_hash = *hash;
  // Read from text a non-negative number is unsigned; one built in code may be signed.
  if (const json* uid = member(object, "clientUID"); uid && uid->is_number_integer()) {
    // Values from 0 to 4294967295 are kept; -1 counts as negative and 4294967296 is over the
    // limit, and both are dropped without a fault.
    const bool negative = !uid->is_number_unsigned() && uid->get<std::int64_t>() < 0;
    if (!negative && uid->get<std::uint64_t>() <= 0xFFFFFFFFull)
      c.client_uid = static_cast<std::uint32_t>(uid->get<std::uint64_t>());
  }

  const std::string* profile = string_member(object, "profile");
  const std::string* smart_pool = string_member(object, "smartPool");
  const std::string* route_mode = string_member(object, "routeMode");
  const auto mode = route_mode ? parse_route_mode(*route_mode) : std::nullopt;
  // An empty profile is refused but an empty smartPool is allowed; a routeMode that
  // parse_route_mode rejects also makes the reading Incomplete.
  if (!profile || profile->empty() || profile->size() > kMaxProfileBytes || !smart_pool ||
      smart_pool->size() > kMaxSmartPoolBytes || !mode) {
    reading.fault = ConfigurationFault::Incomplete;
    return reading;
  }
  c.profile = *profile;
  c.smart_pool = *smart_pool;
  c.route_mode = *mode;

  // The member is optional, but when present it must be a non-empty array of strings; the fault
  // for it comes only after everything else has been read.
  if (const json* ids = member(object, "mainCandidateIds")) {
    bool valid = ids->is_array() && !ids->empty();
    if (valid)
      for (const auto& id : *ids) valid = valid && id.is_string();
    if (!valid) {
      reading.fault = ConfigurationFault::NoLinesForRegion;
      return reading;
    }
    // Every element was checked to be a string, so this conversion cannot fail.
    c.main_candidate_ids = ids->get<std::vector<std::string>>();
  }
  return reading;
}

json to_json(const Configuration& c) {
  json object = json::object();  // keys in ascending byte order
  object["profile"] = c.profile;
  object["smartPool"] = c.smart_pool;
  object["routeMode"] = wire_name(c.route_mode);
  // The preference is written back as the JSON value that was sent, so a non-string preference
  // round-trips unchanged.
  if (c.country_preference) object["countryPreference"] = *c.country_preference;
  if (c.main_candidate_ids) object["mainCandidateIds"] = *c.main_candidate_ids;
  if (c.rule_package_hash) object["rulePackageHash"] = *c.rule_package_hash;
  if (c.client_uid) object["clientUID"] = *c.client_uid;
  return object;
}

}  // namespace qv::helper
