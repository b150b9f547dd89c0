#include "app/backend/connection/tests/daemon_stand_in.h"

#include "helper/protocol/constants.h"
#include "helper/protocol/messages.h"

namespace qv::app::connection::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

DaemonStandIn::DaemonStandIn()
    : stand_in_([this](const std::shared_ptr<qv::helper::testing::StandInPeer>& peer,
                       const qv::helper::testing::StandInFrame& frame) {
        // Every frame goes to `answer_later`; the reply is never sent from this handler.
        answer_later(peer, frame.id, frame.request);
        return true;
      }) {}

DaemonStandIn::~DaemonStandIn() {
  // `stop_` is set first so sleeping workers leave their delay loop within one 20ms step. The
  // transport is then stopped, and workers are swapped out under the lock so they are joined
  // without holding `mutex_`.
  stop_ = true;
  stand_in_.stop();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void DaemonStandIn::answer_later(std::shared_ptr<qv::helper::testing::StandInPeer> peer, uint64_t id, json request) {
  // The answer is decided in arrival order, as the daemon's single lifecycle
  // does; only sending it waits on a thread of its own. Deciding on the
  // worker let a "stop" overtake the "start" it followed.
  std::chrono::milliseconds delay{0};
  json reply = answer(request, delay);
  std::lock_guard lock(mutex_);
  workers_.emplace_back([this, peer = std::move(peer), id, delay, reply = std::move(reply)] {
    // The delay is waited in 20ms steps, so it rounds up: 50ms sleeps at 0, 20 and 40, 60ms in
    // all. The reply is still sent after a stop.
    for (auto waited = 0ms; waited < delay && !stop_; waited += 20ms) std::this_thread::sleep_for(20ms);
    peer->send(id, reply.dump());
  });
}

json DaemonStandIn::answer(const json& request, std::chrono::milliseconds& delay) {
  std::lock_guard lock(mutex_);
  const std::string action = qv::helper::action_of(request);
  // A scripted reply wins over the built-in behaviour. Only a scripted "start" whose reply says
  // connected changes state (it sets `connected_`); other scripted replies leave state untouched.
  if (auto it = scripts_.find(action); it != scripts_.end() && !it->second.empty()) {
    Scripted s = it->second.front();
    it->second.pop_front();
    delay = s.delay;
    if (action == "start" && s.reply.value("connected", false)) connected_ = true;
    return s.reply;
  }
  // A missing or non-object configuration becomes an empty object so the `value` lookups below
  // fall back to their defaults.
  json configuration = request.is_object() ? request.value("configuration", json::object()) : json::object();
  if (!configuration.is_object()) configuration = json::object();
  if (action == "ping") {
    return {{"ok", true}, {"helperProtocol", qv::helper::kHelperProtocol}, {"helperBuild", qv::helper::kHelperBuild}};
  }
  if (action == "status") {
    return {{"ok", true}, {"status", connected_ ? "connected" : (connecting_ ? "connecting" : "idle")},
            {"connected", connected_}, {"connecting", connecting_}, {"countryPreference", country_},
            {"routeMode", route_mode_}};
  }
  if (action == "start" || action == "configure") {
    connected_ = true;
    country_ = configuration.value("countryPreference", "");
    route_mode_ = configuration.value("routeMode", "rule");
    return {{"ok", true}, {"status", "connected"}, {"connected", true}};
  }
  if (action == "stop") {
    connected_ = false;
    return {{"ok", true}, {"status", "stopped"}, {"connected", false}};
  }
  if (action == "update_connection") {
    // Only the country changes; `connected_` is left as it was even though the reply says
    // connected.
    country_ = configuration.value("countryPreference", "");
    return {{"ok", true}, {"connected", true}, {"exitCountryCode", country_}, {"activeCandidateId", "cand-1"},
            {"updateConnection", {{"ok", true}, {"code", ""}}}};
  }
  if (action == "set_route_mode") {
    route_mode_ = request.value("mode", "rule");
    return {{"ok", true}, {"routeMode", route_mode_}};
  }
  // Any other action is answered ok, with the action name echoed as the status.
  return {{"ok", true}, {"status", action}};
}

void DaemonStandIn::script(const std::string& action, json reply, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  // Repeated calls for one action queue their replies, which are consumed in the order given.
  scripts_[action].push_back({std::move(reply), delay});
}

void DaemonStandIn::set_connected(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
}

void DaemonStandIn::set_connecting(bool connecting) {
  std::lock_guard lock(mutex_);
  connecting_ = connecting;
}

std::vector<json> DaemonStandIn::received() {
  std::vector<json> out;
  for (auto& frame : stand_in_.received()) out.push_back(std::move(frame.request));
  return out;
}

std::vector<json> DaemonStandIn::received(const std::string& action) {
  std::vector<json> out;
  // Keeps only the requests whose action matches, in the order the transport recorded them.
  for (auto& frame : stand_in_.received()) {
    if (qv::helper::action_of(frame.request) == action) out.push_back(std::move(frame.request));
  }
  return out;
}

}  // namespace qv::app::connection::testing
