#pragma once
// The back end's channel to the helper daemon (and to the previous
// generation's VPN controller), and the module-wide state of the connection
// commands.
//
// A request is one JSON object ("action" plus its keys), sent as compact JSON
// with its keys in ascending order. It goes to a native controller through a C
// entry with a request id (one process-wide counter from 1) and the callback
// receive(); the caller blocks up to 95 s for the answer. Every reply that
// carries a boolean "connected" updates the snapshot `connected_snapshot`, the
// reply to the newest request winning.
//
// For the connection commands:
//   request(r)        send to the daemon, then reply_ok(); a "stop" without
//                     "intent" gets a fresh one, and every "stop" is followed
//                     by stop_previous_vpn() (whose failure wins)
//   request_reply(r)  send to the daemon, the reply unchecked
//   reply_ok(reply)   "ok" false -> its "error" text (else "VPN 操作失败")
//   stop_previous_vpn()
// All of them block: call them from a command body (a worker thread), never
// from the GUI thread or a native controller's thread.
//
// Failures are user-facing texts; a Failure's text may be empty (a reply with
// "ok" false and an empty "error").

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace qv::app::daemon {

struct Failure {
  std::string text;
};
using HelperOutcome = std::variant<nlohmann::json, Failure>;

inline bool failed(const HelperOutcome& outcome) { return std::holds_alternative<Failure>(outcome); }
inline const nlohmann::json& reply_of(const HelperOutcome& outcome) { return std::get<nlohmann::json>(outcome); }
inline const std::string& failure_of(const HelperOutcome& outcome) { return std::get<Failure>(outcome).text; }

// ---- module state ----------------------------------------------------------
// Newest intent: every connection-changing operation takes next_intent() and
// gives up once intent no longer equals its value.
extern std::atomic<uint64_t> intent;
// The single connection-configuration slot (compare-and-swap false -> true).
extern std::atomic<bool> configuration_busy;
// Ticket counter of exit-country switches.
extern std::atomic<uint64_t> latest_switch;
// A rule pack update runs (set by exchange).
extern std::atomic<bool> rule_update;
// Last "connected" seen in a daemon reply, newest request wins.
extern std::atomic<bool> connected_snapshot;
// Progress of the quit hold: 0 idle, 1 stop under way, 2 stop done.
extern std::atomic<uint8_t> exit_gate;

// Last daemon status written to the client log.
struct LoggedStatus {
  std::string status;
  std::string error;
  bool connected = false;
};
extern std::mutex last_logged_status_mutex;
extern std::optional<LoggedStatus> last_logged_status;  // guarded by the mutex above

// Advances `intent` and answers the new value.
uint64_t next_intent();

// ---- requests ----------------------------------------------------------------
// Blocking; previous = true talks to the previous generation's controller.
HelperOutcome native_request_value(const nlohmann::json& request, bool previous);
HelperOutcome reply_ok(const nlohmann::json& reply);
HelperOutcome request(nlohmann::json request);
HelperOutcome request_reply(const nlohmann::json& request);
// Stops the previous generation's VPN; nullopt on success, else the text.
std::optional<std::string> stop_previous_vpn();

// Tests only: a shorter wait than 95 s.
void set_wait_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace qv::app::daemon

// The callback the native controllers answer through; copies what it needs.
extern "C" void qv_helper_channel_receive(uint64_t id, const char* json);
