#pragma once
// From a request's configuration to the engine's three inputs: the profile and
// the smart-pool document unchanged, and the connection options written here
// (keys in ascending byte order: mainCandidateIds, mainExitCountryCode,
// routeMode, rulePackagePath). The daemon's limits are wider than the
// engine's; an input between the two passes here and the engine's plan
// refuses it with its own sentence.

#include <cstddef>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "helper/lifecycle/tunnel_engine.h"

namespace qv::helper {

inline constexpr std::size_t kMaxProfileBytes = 524288;
inline constexpr std::size_t kMaxSmartPoolBytes = 262144;

// Chooses the rule pack path for a configuration (throws DaemonError).
using RulePackageChooser = std::function<std::string(const nlohmann::json& configuration)>;

// Throws DaemonError: "连接配置不完整", "所选地区没有可用线路" or the rule pack's texts.
EngineInputs make_engine_inputs(const nlohmann::json& configuration, const RulePackageChooser& rule_package);

}  // namespace qv::helper
