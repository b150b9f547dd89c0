#pragma once
// The previous generation's VPN controller. No earlier generation ever ran on
// Linux, so it answers every stop at once with a clean, stopped snapshot;
// tests may put a stand-in in its place (delays, refusals, odd snapshots).

#include <functional>

#include <nlohmann/json.hpp>

namespace qv::app::daemon {

using PreviousController = std::function<void(const nlohmann::json& request, std::function<void(nlohmann::json)> reply)>;

nlohmann::json previous_generation_snapshot();

// Hands `request` to the previous generation's controller; `reply` runs
// exactly once, on whatever thread the controller answers from.
void ask_previous_controller(const nlohmann::json& request, std::function<void(nlohmann::json)> reply);

// Tests only: a stand-in controller; null restores the real one.
void use_previous_controller(PreviousController controller);

}  // namespace qv::app::daemon
