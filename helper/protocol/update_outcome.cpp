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

UpdateReport read_update_report(const nlohmann::json& member) {
  UpdateReport report;
  if (!member.is_object()) return report;
  const auto ok = member.find("ok");
  report.applied = ok != member.end() && ok->is_boolean() && ok->get<bool>();
  if (const std::string* code = text_at(member, "code")) report.code = *code;
  if (const std::string* message = text_at(member, "message")) report.message = *message;
  return report;
}

}  // namespace qv::helper
