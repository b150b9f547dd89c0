#include "helper/protocol/update_outcome.h"

#include <optional>

namespace qv::helper {
namespace {

std::string text_or_empty(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

nlohmann::json to_json(const UpdateOutcome& outcome) {
  return {{"ok", outcome.ok}, {"code", outcome.code}, {"message", outcome.message}};
}

std::optional<UpdateOutcome> parse_update_outcome(const nlohmann::json& member) {
  if (!member.is_object()) return std::nullopt;
  const auto ok = member.find("ok");
  if (ok == member.end() || !ok->is_boolean()) return std::nullopt;
  return UpdateOutcome{ok->get<bool>(), text_or_empty(member, "code"), text_or_empty(member, "message"),
                       nlohmann::json::object()};
}

}  // namespace qv::helper
