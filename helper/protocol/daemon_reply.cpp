/*
 * Turns a daemon reply object into typed fields without throwing. Each helper looks up a key only
 * when the value is an object, and returns nullopt when the member is missing or of another type.
 * read_daemon_reply replaces a non-object with an empty object, reads the envelope, tunnel state
 * and remaining members, and moves the object into the reply last. reply_of reads the controller's
 * own states through to_json, so they take the same path.
 */
#include "helper/protocol/daemon_reply.h"

namespace qv::helper {
namespace {

using nlohmann::json;

const json* reply_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> reply_text(const json& object, const char* key) {
  const json* value = reply_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> reply_flag(const json& object, const char* key) {
  const json* value = reply_member(object, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// An integer the size of any the daemon writes; a fraction or a number out of
// range is none.
std::optional<std::int64_t> reply_integer(const json& object, const char* key) {
  const json* value = reply_member(object, key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  // A value above INT64_MAX cannot be held as int64; 2^63, for example, reads as absent.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return value->get<std::int64_t>();
}

}  // namespace

ReplyEnvelope read_envelope(const json& object) {
  ReplyEnvelope envelope;
  envelope.ok = reply_flag(object, "ok");
  envelope.error = reply_text(object, "error");
  // Only presence is tested, so "helperProtocol":"x" still sets from_handler while helper_protocol
  // stays nullopt.
  envelope.from_handler = reply_member(object, "helperProtocol") != nullptr;
  envelope.helper_protocol = reply_integer(object, "helperProtocol");
  envelope.helper_build = reply_integer(object, "helperBuild");
  envelope.network_clean = reply_flag(object, "networkClean");
  // Both nullopt and false compare unequal to true.
  envelope.resolver_rebuilt = reply_flag(object, "resolverRebuilt") == true;
  return envelope;
}

DaemonReply read_daemon_reply(json object) {
  // After this, every member of a non-object reply reads as absent and `object` is still an
  // object.
  if (!object.is_object()) object = json::object();
  DaemonReply reply;
  reply.envelope = read_envelope(object);
  reply.state = parse_tunnel_state(object);
  reply.connected = reply_flag(object, "connected");
  reply.status = reply_text(object, "status");
  reply.message = reply_text(object, "message");
  if (const json* update = reply_member(object, "updateConnection")) reply.update = read_update_report(*update, object);
  // The move comes after every read; reading afterwards would see the moved-from value.
  reply.object = std::move(object);
  return reply;
}

DaemonReply reply_of(const TunnelState& state) { return read_daemon_reply(to_json(state)); }

}  // namespace qv::helper
