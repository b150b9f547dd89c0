#pragma once
// From a configuration to the engine's three inputs: the profile and the
// smart-pool document unchanged, and the connection options written here
// (keys in ascending byte order: mainCandidateIds, mainExitCountryCode,
// routeMode, rulePackagePath). The daemon's limits (kMaxProfileBytes,
// kMaxSmartPoolBytes) are wider than the engine's; an input between the two
// passes here and the engine's plan refuses it with its own sentence.

#include <functional>
#include <string>

#include "helper/lifecycle/tunnel_engine.h"
#include "helper/protocol/configuration.h"

namespace qv::helper {

// Chooses the rule pack path for a configuration (throws DaemonError).
using RulePackageChooser = std::function<std::string(const Configuration& configuration)>;

// Throws DaemonError: "连接配置不完整", the rule pack's texts, then
// "所选地区没有可用线路", in that order.
EngineInputs make_engine_inputs(const ConfigurationReading& reading, const RulePackageChooser& rule_package);

}  // namespace qv::helper
