/*
 * Writes an update outcome as JSON, and reads a reply's "updateConnection" member together with
 * the reply's own exit country and candidate, treating any missing or non-text member as absent.
 */
#include "helper/protocol/update_outcome.h"

namespace qv::helper {
namespace {

const std::string* text_at(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace

nlohmann::json to_json(const UpdateOutcome& outcome) {
  return {{"ok", outcome.ok}, {"code", outcome.code}, {"message", outcome.message}};
}

UpdateReport read_update_report(const nlohmann::json& member, const nlohmann::json& reply) {
  UpdateReport report;
  if (reply.is_object()) {
    if (const std::string* exit = text_at(reply, "exitCountryCode")) report.exit_country_code = *exit;
    if (const std::string* candidate = text_at(reply, "activeCandidateId")) report.active_candidate_id = *candidate;
  }
  if (!member.is_object()) return report;
  const auto ok = member.find("ok");
  // Applied only for the boolean true: a missing "ok", the string "true" or the number 1 all read
  // as not applied.
  report.applied = ok != member.end() && ok->is_boolean() && ok->get<bool>();
  if (const std::string* code = text_at(member, "code")) report.code = *code;
  if (const std::string* message = text_at(member, "message")) report.message = *message;
  return report;
}

}  // namespace qv::helper
