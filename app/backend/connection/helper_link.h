#pragma once
// The connection commands' view of the daemon road: its requests with the
// failure as a plain text, and its counters that order connection changes.
//
// Intents: every connect, stop, route-mode, exit-country and AI-exit change
// advances the channel's intent and keeps the new value; a step whose intent
// is no longer the newest gives up. Switch tickets let a burst of
// exit-country changes collapse onto the last one.

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/result.h"

namespace qv::app::connection {

// A reply object, or a user-facing failure text.
using HelperResult = quorvelin_core::Result<nlohmann::json>;

// To the helper daemon with the envelope check ("ok" false → its text).
HelperResult request(const nlohmann::json& request);
// To the helper daemon, the reply unchecked.
HelperResult request_reply(const nlohmann::json& request);
HelperResult reply_ok(const nlohmann::json& reply);
// True when the reply is an object whose `key` is the boolean true.
bool reply_flag(const nlohmann::json& reply, const char* key);
// The previous generation's stop.
quorvelin_core::Result<void> stop_previous_vpn();
// The last "connected" seen in any helper reply.
bool connected_snapshot();

std::atomic<bool>& configuration_busy();
std::atomic<uint64_t>& latest_switch();
// Advances the intent and returns the new value.
uint64_t next_intent();
// True while `intent` is still the newest.
bool intent_current(uint64_t intent);

}  // namespace qv::app::connection
