#pragma once
// A reply of the daemon as the application reads it, once: the tunnel state,
// the reply envelope and, of a reply to "update_connection", its update
// report. Every member is read by its type; one of another type reads as
// absent, so no reply can throw here. The object itself is kept as it came:
// what the application does not read goes on to the page unchanged.
//
// Also the shape of the previous-generation controller's answer and of the
// controller's own states, which carry the same members.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "helper/protocol/tunnel_state.h"
#include "helper/protocol/update_outcome.h"

namespace qv::helper {

// The members every reply of the daemon's request handler carries besides
// its state.
struct ReplyEnvelope {
  std::optional<bool> ok;              // "ok": false marks a refusal whose text is "error"
  std::optional<std::string> error;    // "error" when a text (also the empty one)
  // "helperProtocol" is present, whatever its value: the reply came from the
  // request handler, not from the daemon's admission.
  bool from_handler = false;
  std::optional<std::int64_t> helper_protocol;  // "helperProtocol" when an integer
  std::optional<std::int64_t> helper_build;     // "helperBuild" when an integer
  std::optional<bool> network_clean;            // "networkClean"
  // "resolverRebuilt": true while the machine's own resolver file was lost
  // and rebuilt at the daemon's last stop or start, until the next connect.
  // The daemon sends it only as true; absent or of another type reads false.
  bool resolver_rebuilt = false;

  bool accepted() const { return ok == true; }
  bool refused() const { return ok == false; }
};

struct DaemonReply {
  nlohmann::json object = nlohmann::json::object();  // as it came
  ReplyEnvelope envelope;
  TunnelState state;
  std::optional<bool> connected;       // "connected" when a boolean
  std::optional<std::string> status;   // "status" when a text, also one that names no phase
  std::optional<std::string> message;  // "message" when a text
  std::optional<UpdateReport> update;  // "updateConnection" is present (any value)
};

ReplyEnvelope read_envelope(const nlohmann::json& object);

// Any JSON object reads (the client refuses every other reply).
DaemonReply read_daemon_reply(nlohmann::json object);

// The reply a state of the application's own controller stands for.
DaemonReply reply_of(const TunnelState& state);

}  // namespace qv::helper
