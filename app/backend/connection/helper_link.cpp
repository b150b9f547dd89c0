/*
 * Forwards the connection commands' daemon requests and counters to the daemon road. The atomics
 * returned here are the road's own, so every caller shares one busy flag, switch counter and
 * intent.
 */
#include "app/backend/connection/helper_link.h"

#include "app/backend/daemon/daemon_road.h"

namespace qv::app::connection {
namespace {

namespace channel = daemon;

}  // namespace

HelperResult request(const nlohmann::json& body) { return channel::request(body); }
HelperResult request_reply(const nlohmann::json& body) { return channel::request_reply(body); }
HelperResult reply_ok(const nlohmann::json& reply) { return channel::reply_ok(reply); }

// False for a non-object reply, a missing key, or a non-boolean value.
bool reply_flag(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return false;
  auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

quorvelin_core::Result<void> stop_previous_vpn() { return channel::stop_previous_vpn(); }

bool connected_snapshot() { return channel::connected_snapshot.load(std::memory_order_acquire); }

std::atomic<bool>& configuration_busy() { return channel::configuration_busy; }
std::atomic<uint64_t>& latest_switch() { return channel::latest_switch; }
uint64_t next_intent() { return channel::next_intent(); }
// Any later next_intent call makes every earlier value false here.
bool intent_current(uint64_t intent) { return channel::intent.load(std::memory_order_acquire) == intent; }

}  // namespace qv::app::connection
