#pragma once
// The previous generation's VPN controller. No earlier generation ever ran on
// Linux, so it answers every stop at once with a clean, stopped snapshot;
// tests may put a stand-in in its place (delays, refusals, odd snapshots).
// Its answer is outside input like a daemon's reply: the controller reads it
// with the same reader.

#include <functional>

#include <nlohmann/json.hpp>

namespace qv::app::daemon {

// Answers a stop through `reply`, exactly once, on whatever thread it likes.
using PreviousController = std::function<void(std::function<void(nlohmann::json)> reply)>;

nlohmann::json previous_generation_snapshot();

// Stops the previous generation's VPN.
void stop_previous_generation(std::function<void(nlohmann::json)> reply);

// Tests only: a stand-in controller; null restores the real one.
void use_previous_controller(PreviousController controller);

}  // namespace qv::app::daemon
