/*
 * Holds a replaceable previous-generation controller behind a mutex. stop_previous_generation
 * copies it out and calls it; when none is set, it answers at once with the fixed stopped
 * snapshot.
 */
#include "app/backend/daemon/previous_controller.h"

#include <mutex>

namespace qv::app::daemon {

namespace {

std::mutex g_mutex;
PreviousController g_previous;

}  // namespace

nlohmann::json previous_generation_snapshot() {
  return {{"ok", true},        {"engine", "quorcore"},   {"connected", false}, {"connecting", false},
          {"recovering", false}, {"status", "stopped"},  {"error", ""},        {"egressOk", false},
          {"egressMessage", "stopped"}, {"networkClean", true}, {"exitCountryCode", ""}};
}

void stop_previous_generation(std::function<void(nlohmann::json)> reply) {
  PreviousController controller;
  {
    std::lock_guard lock(g_mutex);
    controller = g_previous;
  }
  if (controller) return controller(std::move(reply));
  reply(previous_generation_snapshot());
}

void use_previous_controller(PreviousController controller) {
  std::lock_guard lock(g_mutex);
  g_previous = std::move(controller);
}

}  // namespace qv::app::daemon
