/*
 * Turns one request's JSON text into exactly one reply through the Reply callback. handle() parses
 * the text and classifies the action. It answers ping and every refusal at once. Any other action
 * builds the lifecycle through the LifecycleSource and is handed to it with a completion callback
 * that replies later. Every reply goes through answer(), which lays the envelope on the body and
 * serialises it; refuse() only builds the error body and then reuses answer().
 */
#include "helper/dispatch/dispatcher.h"

#include <cstdio>

#include "helper/errors/daemon_error.h"
#include "helper/protocol/constants.h"
#include "helper/protocol/messages.h"
#include "helper/protocol/tunnel_phase.h"
#include "helper/protocol/update_outcome.h"

namespace qv::helper {

using nlohmann::json;

namespace {

constexpr const char* kNotObjectOrArray = "JSON text did not start with an array or an object";

void default_log(const std::string& line) { std::fprintf(stderr, "quorvelin-helper: %s\n", line.c_str()); }

// Invalid UTF-8 (a parser message quoting the request's bytes) becomes U+FFFD
// instead of failing the whole reply.
std::string serialise(const json& body) {
  try {
    // An indent of -1 gives compact text, and the replace handler swaps invalid UTF-8 for U+FFFD;
    // should dump still throw, the reply is a bare empty object.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    return "{}";
  }
}

// The request's top level must be an object or an array; a scalar is a parse error.
std::optional<json> parse_request(std::string_view text, std::string& error) {
  try {
    json parsed = json::parse(text);
    // For example "5" parses but is refused here with kNotObjectOrArray, while "[]" passes here
    // and is refused later because request_action finds no action in it.
    if (!parsed.is_object() && !parsed.is_array()) {
      error = kNotObjectOrArray;
      return std::nullopt;
    }
    return parsed;
  } catch (const json::exception& failure) {  // a syntax error, or a number out of range
    error = failure.what();
    return std::nullopt;
  }
}

}  // namespace

Dispatcher::Dispatcher(LifecycleSource& source, Log log)
    : source_(source), log_(log ? std::move(log) : Log(default_log)) {}

void Dispatcher::add_envelope(json& body, bool network_clean, bool resolver_rebuilt) {
  // A non-object body is thrown away and replaced by an empty object before any envelope member is
  // set.
  if (!body.is_object()) body = json::object();
  body["helperProtocol"] = kHelperProtocol;
  body["helperBuild"] = kHelperBuild;
  body["networkClean"] = network_clean;
  // The member is erased when the flag is false, so a body's own resolverRebuilt never gets
  // through, whatever its value.
  if (resolver_rebuilt) {
    body["resolverRebuilt"] = true;
  } else {
    body.erase("resolverRebuilt");
  }
  const auto connected = body.find("connected");
  // egressOk is true only when connected is the boolean true; a missing member or a string such as
  // "yes" gives false.
  body["egressOk"] = connected != body.end() && connected->is_boolean() ? connected->get<bool>() : false;
  // The error member is copied whatever its type, so it wins over status: {status:"failed",
  // error:"x"} gives egressMessage "x", and an empty error gives "".
  if (const auto error = body.find("error"); error != body.end()) {
    body["egressMessage"] = *error;
  } else if (const auto status = body.find("status"); status != body.end()) {
    body["egressMessage"] = *status;
  } else {
    body["egressMessage"] = "";
  }
  // ok is added only when absent, so a failure body's ok:false survives the envelope.
  if (!body.contains("ok")) body["ok"] = true;
}

void Dispatcher::answer(const Reply& reply, std::uint64_t id, json body) const {
  // Both flags are read when the reply is sent, so a delayed reply reports the platform as it is
  // when the lifecycle finishes.
  add_envelope(body, source_.network_clean(), source_.resolver_rebuilt());
  reply(id, serialise(body));
}

void Dispatcher::refuse(const Reply& reply, std::uint64_t id, std::optional<RequestAction> action,
                        const std::string& text) const {
  json body = error_reply(text);
  // An update learns of the failure through its own member too.
  if (action == RequestAction::UpdateConnection)
    body["updateConnection"] = to_json(UpdateOutcome::failed("internal_error", text));
  answer(reply, id, std::move(body));
}

void Dispatcher::handle(std::string_view text, std::uint32_t peer_euid, std::uint64_t id, Reply reply) {
  std::string parse_error;
  const auto parsed = parse_request(text, parse_error);
  // Each refusal returns right after refuse, which keeps to the one-reply rule.
  if (!parsed) return refuse(reply, id, std::nullopt, parse_error);
  const std::optional<RequestAction> action = request_action(*parsed);
  if (!action) return refuse(reply, id, std::nullopt, text::kInvalidRequest);

  // Ping is answered before source_.lifecycle() is called, so it never installs the pack or builds
  // anything.
  if (action == RequestAction::Ping) return answer(reply, id, {{"status", wire_name(TunnelPhase::Stopped)}});

  TunnelLifecycle* lifecycle = nullptr;
  try {
    // Building can throw DaemonError, for instance when the pack install fails; the request is
    // refused with its message, and the next request asks for the build again.
    lifecycle = &source_.lifecycle();
  } catch (const DaemonError& error) {
    return refuse(reply, id, action, error.what());
  }

  // A copy of the lifecycle's state with a failure laid on it; the stored state is untouched.
  const auto finish_with = [this, lifecycle, reply, id](const std::optional<DaemonError>& error) {
    json state = lifecycle->state();
    if (error) {
      state["ok"] = false;
      state["error"] = error->what();
      // The log line names the error's domain and numeric code, which the reply itself does not
      // carry.
      log_("VPN operation failed (" + error->domain() + "/" + std::to_string(error->code()) + "): " + error->what());
    }
    answer(reply, id, std::move(state));
  };
  // The configuration, read once, with the peer's user id whatever the client sent.
  const auto configuration = [&]() -> std::optional<ConfigurationReading> {
    const auto found = parsed->find("configuration");
    if (found == parsed->end() || !found->is_object()) return std::nullopt;
    ConfigurationReading reading = read_configuration(*found);
    // client_uid is overwritten with the socket peer's effective uid, so any clientUID sent in the
    // request has no effect.
    reading.configuration.client_uid = peer_euid;
    return reading;
  };

  switch (*action) {
    case RequestAction::Ping:
      break;  // answered above, before the lifecycle is built
    case RequestAction::Status:
      lifecycle->refresh([this, reply, id](json state) { answer(reply, id, std::move(state)); });
      break;
    case RequestAction::Stop:
      // The reply is the lifecycle's state, read inside the callback once the stop has completed.
      lifecycle->stop([this, lifecycle, reply, id] { answer(reply, id, lifecycle->state()); });
      break;
    case RequestAction::Start:
    case RequestAction::Configure: {
      auto c = configuration();
      // A missing or non-object configuration is refused before the lifecycle is asked to start.
      if (!c) return refuse(reply, id, action, text::kIncompleteRequest);
      lifecycle->start(std::move(*c), finish_with);
      break;
    }
    case RequestAction::SetRouteMode: {
      const auto mode = parsed->find("mode");
      // A missing or non-string mode is passed on as empty text, leaving the engine to refuse it.
      lifecycle->set_route_mode(mode != parsed->end() && mode->is_string() ? mode->get<std::string>() : "",
                                finish_with);
      break;
    }
    case RequestAction::UpdateConnection: {
      auto c = configuration();
      if (!c) return refuse(reply, id, action, text::kIncompleteRequest);
      lifecycle->update_connection(std::move(*c), [this, lifecycle, reply, id](UpdateOutcome update) {
        json state = lifecycle->state();
        state["updateConnection"] = to_json(update);
        // A failed update is not a failed request: ok stays as the state has it, and the outcome
        // travels in updateConnection.
        if (!update.ok) log_("VPN connection update not applied (" + update.code + "): " + update.message);
        answer(reply, id, std::move(state));
      });
      break;
    }
    case RequestAction::Unknown:
      // Unknown means an action was read but not recognised; this differs from a null action,
      // which is refused before the lifecycle is built.
      refuse(reply, id, action, text::kUnsupportedRequest);
      break;
  }
}

}  // namespace qv::helper
