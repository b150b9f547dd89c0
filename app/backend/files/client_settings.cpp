/*
 * Converts ClientSettings to and from the text of settings.json, and loads or saves that file in
 * the application-support directory. Loading falls back to the defaults on every failure. Saving
 * writes through write_file_atomically with mode 0600 and returns a failure text.
 */
#include "app/backend/files/client_settings.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/backend/bridge/strict_json.h"
#include "app/backend/files/client_files.h"

namespace qv::app {

std::string client_settings_text(const ClientSettings& settings) {
  // ordered_json keeps insertion order; an unset update time is written as null.
  nlohmann::ordered_json doc;
  doc["auto_update_rules"] = settings.auto_update_rules;
  doc["start_on_boot"] = settings.start_on_boot;
  doc["last_rules_update_at"] =
      settings.last_rules_update_at ? nlohmann::ordered_json(*settings.last_rules_update_at) : nullptr;
  // With ensure_ascii off, non-ASCII is written as it is; invalid UTF-8 is replaced rather than
  // thrown.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ClientSettings> parse_client_settings(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  ClientSettings s;
  auto a = doc->find("auto_update_rules");
  auto b = doc->find("start_on_boot");
  // Either boolean missing or of the wrong type rejects the whole document, not just that field.
  // Other keys are ignored.
  if (a == doc->end() || !a->is_boolean() || b == doc->end() || !b->is_boolean()) return std::nullopt;
  s.auto_update_rules = a->get<bool>();
  s.start_on_boot = b->get<bool>();
  // A missing or null time leaves the field unset; any other non-string value rejects the
  // document.
  if (auto t = doc->find("last_rules_update_at"); t != doc->end() && !t->is_null()) {
    if (!t->is_string()) return std::nullopt;
    s.last_rules_update_at = t->get<std::string>();
  }
  return s;
}

ClientSettings load_client_settings() {
  const auto dir = app_support_dir();
  if (!dir.ok()) return {};
  std::ifstream in(dir.dir / "settings.json", std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  // Any failure gives every default together, so auto_update_rules comes back true.
  return parse_client_settings(buf.str()).value_or(ClientSettings{});
}

std::string save_client_settings(const ClientSettings& settings) {
  const auto dir = app_support_dir();
  if (!dir.ok()) return dir.error;
  const std::string text = client_settings_text(settings);
  if (auto err = write_file_atomically(dir.dir / "settings.json", text, 0600); !err.empty()) {
    return "写入客户端设置失败：" + err;
  }
  return {};
}

}  // namespace qv::app
