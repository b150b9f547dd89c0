#pragma once
// The application's road to the helper daemon (and to the previous
// generation's VPN controller), and the module-wide state of the connection
// commands.
//
// A request is one JSON object ("action" plus its keys) handed to the
// controller as it is: nothing is written out as text and read back inside
// the process. The controller answers on its own loop; a blocking caller waits
// up to 95 s for that answer. Every answer that carries a boolean "connected"
// updates `connected_snapshot`, the answer to the newest request winning.
//
// Asynchronous (the answer runs on the controller's thread; never block there):
//   send(r, to, done)    one request, the answer unchecked
//   stop(done)           a fresh intent, "stop", then the previous generation's
//                        stop (whose failure wins)
// Blocking (command bodies on a worker thread; never the GUI thread or a
// controller's thread):
//   call(r, to)          send() and wait
//   request(r)           call() then reply_ok(); a "stop" without "intent" gets
//                        a fresh one, and every "stop" is followed by
//                        stop_previous_vpn() (whose failure wins)
//   request_reply(r)     call(), the reply unchecked
//   stop_previous_vpn()
//   reply_ok(reply)      "ok" false -> its "error" text (else "VPN 操作失败")
//
// Failures are user-facing texts; a failure's text may be empty (a reply with
// "ok" false and an empty "error").

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/result.h"

namespace qv::app::daemon {

using quorvelin_core::Result;
using Answer = Result<nlohmann::json>;
using AnswerCallback = std::function<void(Answer)>;

// Which controller a request goes to.
enum class Controller { kDaemon, kPrevious };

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
void send(const nlohmann::json& request, Controller to, AnswerCallback done);
void stop(AnswerCallback done);

Answer call(const nlohmann::json& request, Controller to);
Answer reply_ok(const nlohmann::json& reply);
Answer request(nlohmann::json request);
Answer request_reply(const nlohmann::json& request);
Result<void> stop_previous_vpn();

// Tests only: a shorter wait than 95 s.
void set_wait_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace qv::app::daemon
