/*
 * Wraps the engine's C interface for one connection handle. Each text the engine returns goes
 * through take_engine_text, which copies it and frees it. parse_object and member read JSON
 * defensively, so a malformed document degrades to an empty object or a fallback message instead
 * of throwing. The handle is read and cleared under handle_mutex_; once stop has begun, status,
 * route mode and update see 0 and give their not-running answers.
 */
#include "helper/engine_bridge/quorcore_runtime.h"

#include <optional>

#include "helper/errors/daemon_error.h"
#include "quorcore.h"

namespace qv::helper {

using nlohmann::json;

namespace {

// nullopt, unparsable text and non-object JSON all become an empty object, so callers can look
// members up without further checks.
json parse_object(const std::optional<std::string>& text) {
  if (!text) return json::object();
  json parsed = json::parse(*text, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

// Returns null when object is not an object or lacks key. Otherwise it returns a pointer into
// object, which is valid only while object lives.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

// Null gives nullopt and nothing is freed. Otherwise the text is copied before qc_string_free, so
// the copy outlives the engine's buffer.
std::optional<std::string> take_engine_text(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  qc_string_free(text);
  return copy;
}

// Each instance owns one engine id; because copying is deleted, the release runs once per id.
StartCancellation::StartCancellation() : id_(qc_start_cancellation_new()) {}
StartCancellation::~StartCancellation() { qc_start_cancellation_release(id_); }
void StartCancellation::cancel() const { qc_start_cancellation_cancel(id_); }

QuorCoreRuntime::QuorCoreRuntime(std::uint64_t handle, std::unique_ptr<platform::SocketBinder> binder)
    : handle_(handle), binder_(std::move(binder)) {}

QuorCoreRuntime::~QuorCoreRuntime() { stop(); }

// Unlike the other readers, this one throws on a syntax error, as a DaemonError with domain "json"
// and the library's error id. A well-formed document that lacks any plan field throws the engine's
// error.message when that is a string, and kPlanUnsupported otherwise.
platform::TunPlan QuorCoreRuntime::parse_plan(const std::string& document) {
  json parsed;
  try {
    parsed = json::parse(document);
  } catch (const json::exception& error) {  // a syntax error, or a number out of range
    throw DaemonError("json", error.id, error.what());
  }
  const json* ok = member(parsed, "ok");
  const json* plan = member(parsed, "plan");
  const json* candidate = plan ? member(*plan, "candidateId") : nullptr;
  const json* tun = plan ? member(*plan, "tun") : nullptr;
  const json* mtu = tun ? member(*tun, "mtu") : nullptr;
  const json* address = tun ? member(*tun, "ipv4Address") : nullptr;
  const json* prefix = tun ? member(*tun, "ipv4Prefix") : nullptr;
  const json* dns = tun ? member(*tun, "dnsServers") : nullptr;
  // Every field must be present with its type: ok true, candidateId text, mtu and ipv4Prefix
  // integers, ipv4Address text, and dnsServers an array of texts. For example, mtu 1500.0 parses
  // as a float and fails.
  bool complete = ok && *ok == true && plan && plan->is_object() && candidate && candidate->is_string() && tun &&
                  tun->is_object() && mtu && mtu->is_number_integer() && address && address->is_string() && prefix &&
                  prefix->is_number_integer() && dns && dns->is_array();
  if (complete)
    for (const auto& server : *dns) complete = complete && server.is_string();
  if (!complete) {
    const json* error = member(parsed, "error");
    const json* message = error ? member(*error, "message") : nullptr;
    if (message && message->is_string()) throw runtime_error(message->get<std::string>());
    throw runtime_error(text::kPlanUnsupported);
  }
  platform::TunPlan result;
  // Integers beyond 64 bits do not parse as integers; out-of-range values fail the check below.
  result.mtu = mtu->is_number_unsigned() && mtu->get<std::uint64_t>() > INT64_MAX ? -1 : mtu->get<std::int64_t>();
  result.ipv4_address = address->get<std::string>();
  result.ipv4_prefix =
      prefix->is_number_unsigned() && prefix->get<std::uint64_t>() > INT64_MAX ? -1 : prefix->get<std::int64_t>();
  for (const auto& server : *dns) result.dns_servers.push_back(server.get<std::string>());
  result.candidate_id = candidate->get<std::string>();
  // Every value is read again before it reaches the kernel.
  if (const auto refusal = platform::plan_refusal(result)) throw daemon_error(*refusal);
  return result;
}

// A null result from the engine means no plan at all (kNoPlan). Any text, including an error
// document, goes on to parse_plan.
platform::TunPlan QuorCoreRuntime::plan(const EngineInputs& inputs) {
  const auto text = take_engine_text(qc_runtime_connection_plan_json(inputs.profile.c_str(), inputs.smart_pool.c_str(),
                                                                      inputs.options.c_str()));
  if (!text) throw runtime_error(text::kNoPlan);
  return parse_plan(*text);
}

// Never throws: a null, unparsable or message-less document all give kStartFailed.
std::string QuorCoreRuntime::decode_error(const char* document) {
  if (document == nullptr) return text::kStartFailed;
  const json parsed = json::parse(document, nullptr, false);
  const json* error = member(parsed, "error");
  const json* message = error ? member(*error, "message") : nullptr;
  if (message && message->is_string()) return message->get<std::string>();
  return text::kStartFailed;
}

std::uint64_t QuorCoreRuntime::handle() const {
  std::lock_guard lock(handle_mutex_);
  return handle_;
}

// Reads the handle once under the lock and works with that copy; 0 skips the engine call.
json QuorCoreRuntime::status() const {
  const std::uint64_t current = handle();
  if (current == 0) return json::object();
  return parse_object(take_engine_text(qc_runtime_status_json(current)));
}

bool QuorCoreRuntime::set_route_mode(const std::string& mode) const {
  const std::uint64_t current = handle();
  return current != 0 && qc_runtime_set_route_mode(current, mode.c_str());
}

// ok true applies the whole report. Otherwise error.code and error.message are used when they are
// strings, falling back to internal_error and kUpdateFailed. A null cancellation sends id 0.
UpdateOutcome QuorCoreRuntime::update_connection(const EngineInputs& inputs,
                                                    const StartCancellation* cancellation) const {
  const std::uint64_t current = handle();
  if (current == 0) return UpdateOutcome::failed("not_running", text::kCoreNotReady);
  const auto text =
      take_engine_text(qc_runtime_update_connection(current, inputs.profile.c_str(), inputs.smart_pool.c_str(),
                                                    inputs.options.c_str(), cancellation ? cancellation->id() : 0));
  if (!text) return UpdateOutcome::failed("internal_error", text::kUpdateFailed);
  json report = parse_object(text);
  if (const json* ok = member(report, "ok"); ok && *ok == true) return UpdateOutcome::applied(std::move(report));
  const json* error = member(report, "error");
  const json* code = error ? member(*error, "code") : nullptr;
  const json* message = error ? member(*error, "message") : nullptr;
  return UpdateOutcome::failed(code && code->is_string() ? code->get<std::string>() : "internal_error",
                                  message && message->is_string() ? message->get<std::string>() : text::kUpdateFailed);
}

// The handle is swapped to 0 under the lock, but the engine call runs outside it, so handle()
// callers never wait on qc_runtime_stop. A second call sees 0 and returns, which keeps the engine
// stop and the binder stop to one each.
void QuorCoreRuntime::stop() {
  std::uint64_t stopping;
  {
    std::lock_guard lock(handle_mutex_);
    stopping = handle_;
    handle_ = 0;
  }
  if (stopping == 0) return;
  qc_runtime_stop(stopping);  // joins the connection's thread: no callback runs after this
  if (binder_) binder_->stop();
}

}  // namespace qv::helper
