#include "helper/engine_bridge/engine_inputs.h"

#include "helper/errors/country_text.h"
#include "helper/errors/daemon_error.h"

namespace qv::helper {

using nlohmann::json;

EngineInputs make_engine_inputs(const json& configuration, const RulePackageChooser& rule_package) {
  const auto incomplete = [] { return daemon_error(text::kIncompleteConfiguration); };
  if (!configuration.is_object() || configuration.empty()) throw incomplete();

  const auto profile = configuration.find("profile");
  if (profile == configuration.end() || !profile->is_string()) throw incomplete();
  const std::string& profile_text = profile->get_ref<const std::string&>();
  if (profile_text.empty() || profile_text.size() > kMaxProfileBytes) throw incomplete();

  const auto smart_pool = configuration.find("smartPool");
  if (smart_pool == configuration.end() || !smart_pool->is_string()) throw incomplete();
  const std::string& smart_pool_text = smart_pool->get_ref<const std::string&>();
  if (smart_pool_text.size() > kMaxSmartPoolBytes) throw incomplete();

  const auto route_mode = configuration.find("routeMode");
  if (route_mode == configuration.end() || !route_mode->is_string() ||
      (*route_mode != "rule" && *route_mode != "global"))
    throw incomplete();

  json options = json::object();
  options["routeMode"] = *route_mode;
  options["rulePackagePath"] = rule_package(configuration);

  if (const auto ids = configuration.find("mainCandidateIds"); ids != configuration.end()) {
    bool valid = ids->is_array() && !ids->empty();
    if (valid)
      for (const auto& id : *ids) valid = valid && id.is_string();
    if (!valid) throw daemon_error(text::kNoLinesForRegion);
    options["mainCandidateIds"] = *ids;
  }

  const auto country = configuration.find("countryPreference");
  if (country != configuration.end() && country->is_string()) {
    const std::string wanted = requested_country(country->get_ref<const std::string&>());
    if (!wanted.empty()) options["mainExitCountryCode"] = wanted;
  }

  // nlohmann::json keeps object keys in ascending byte order.
  std::string options_text;
  try {
    options_text = options.dump();
  } catch (const json::exception& error) {
    throw daemon_error(error.what());
  }
  return {profile_text, smart_pool_text, std::move(options_text)};
}

}  // namespace qv::helper
