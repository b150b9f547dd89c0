/*
 * Turns a configuration reading into the engine's three inputs: the profile and smart-pool text
 * pass through unchanged, and the connection options are gathered into one JSON object and written
 * out as text.
 */
#include "helper/engine_bridge/engine_inputs.h"

#include "helper/errors/daemon_error.h"

namespace qv::helper {

using nlohmann::json;

EngineInputs make_engine_inputs(const ConfigurationReading& reading, const RulePackageChooser& rule_package) {
  if (reading.fault == ConfigurationFault::Incomplete) throw daemon_error(text::kIncompleteConfiguration);
  const Configuration& configuration = reading.configuration;

  json options = json::object();
  options["routeMode"] = wire_name(configuration.route_mode);
  // The chooser runs before the region check, so its DaemonError wins over the no-lines refusal
  // when both apply, which the rule-pack test relies on.
  options["rulePackagePath"] = rule_package(configuration);

  if (reading.fault == ConfigurationFault::NoLinesForRegion) throw daemon_error(text::kNoLinesForRegion);
  if (configuration.main_candidate_ids) options["mainCandidateIds"] = *configuration.main_candidate_ids;
  if (const std::string& country = configuration.requested_exit_country(); !country.empty())
    options["mainExitCountryCode"] = country;

  // nlohmann::json keeps object keys in ascending byte order.
  std::string options_text;
  try {
    // dump() throws on strings that are not valid UTF-8; that error becomes a DaemonError carrying
    // the library's message.
    options_text = options.dump();
  } catch (const json::exception& error) {
    throw daemon_error(error.what());
  }
  return {configuration.profile, configuration.smart_pool, std::move(options_text)};
}

}  // namespace qv::helper
