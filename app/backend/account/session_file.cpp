/*
 * Converts between session.json, PersistedSession and ClientSession. Reading is all-or-nothing: a
 * wrong type for any key rejects the whole file, and the defaults are used instead. The bearer
 * token never reaches the written text. It goes through store_session_token, and at start-up a
 * token still in the file is restored through restore_session_token before the file is rewritten
 * without it.
 */
#include "app/backend/account/session_file.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/backend/account/credential_storage.h"
#include "app/backend/bridge/strict_json.h"
#include "app/backend/files/client_files.h"
#include "kit/unicode_space.h"

namespace qv::app::account {
namespace {

using json = nlohmann::json;

// Reads a key that may be a string or null; false when of another type.
bool optional_text(const json& doc, const char* key, std::optional<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Unlike optional_text, this rejects a null value, while a missing key leaves out at its default.
bool required_text(const json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<std::string> read_session_file() {
  const auto dir = app_support_dir();
  if (!dir.ok()) return std::nullopt;
  std::ifstream in(dir.dir / "session.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void write_session_file(const PersistedSession& record) {
  const auto dir = app_support_dir();
  if (!dir.ok()) return;
  write_file_atomically(dir.dir / "session.json", persisted_session_text(record), 0600);
}

}  // namespace

std::optional<PersistedSession> parse_persisted_session(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  PersistedSession s;
  if (!optional_text(*doc, "email", s.email) || !optional_text(*doc, "selected_line_id", s.selected_line_id) ||
      !required_text(*doc, "country_preference", s.country_preference) ||
      !required_text(*doc, "route_mode", s.route_mode) || !required_text(*doc, "strategy_mode", s.strategy_mode) ||
      !optional_text(*doc, "session_token", s.session_token)) {
    return std::nullopt;
  }
  // This is set by the key's presence alone, so even "session_token": null leads to a rewrite at
  // start-up.
  s.had_session_token = doc->contains("session_token");
  return s;
}

std::string persisted_session_text(const PersistedSession& r) {
  nlohmann::ordered_json doc;
  doc["email"] = r.email ? nlohmann::ordered_json(*r.email) : nullptr;
  doc["selected_line_id"] = r.selected_line_id ? nlohmann::ordered_json(*r.selected_line_id) : nullptr;
  doc["country_preference"] = r.country_preference;
  // Empty modes are written as the defaults "rule" and "selected", the same ones
  // load_session_at_startup applies.
  doc["route_mode"] = r.route_mode.empty() ? "rule" : r.route_mode;
  doc["strategy_mode"] = r.strategy_mode.empty() ? "selected" : r.strategy_mode;
  // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing; dump adds no final
  // line feed.
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<helper::CountryCode> country_from_user_text(std::string_view text) {
  return helper::CountryCode::from_code(helper::ascii_upper(qc::kit::trim_unicode_space(text)));
}

void save_session(const ClientSession& session) {
  // Without the support directory, neither the token nor the file is saved. A failed token store
  // is only reported, and the file is still written.
  if (!app_support_dir().ok()) return;
  PersistedSession record;
  record.email = session.email;
  record.selected_line_id = session.selected_line_id;
  record.country_preference = session.country_preference.text();
  record.route_mode = session.route_mode.stored;
  record.strategy_mode = session.strategy_mode;
  if (auto err = store_session_token(session.session_token); !err.empty()) {
    append_client_log("session token persist failed: " + err);
    std::cerr << "[security] macOS 登录凭证未能保存到 Keychain：" << err << "\n";
  }
  write_session_file(record);
}

void clear_session_file() {
  if (auto err = store_session_token(std::nullopt); !err.empty()) {
    append_client_log("session token clear failed: " + err);
    std::cerr << "[security] macOS Keychain 登录凭证删除失败：" << err << "\n";
  }
  const auto dir = app_support_dir();
  if (!dir.ok()) return;
  std::error_code ec;
  std::filesystem::remove(dir.dir / "session.json", ec);
}

ClientSession signed_out_session() {
  ClientSession s;
  // Empties both mode texts instead of leaving whatever ClientSession's defaults hold.
  s.route_mode.stored.clear();
  s.strategy_mode.clear();
  return s;
}

std::optional<std::string> session_email(AppState& state) {
  // Copies the e-mail under the lock, so the caller holds nothing that points into state.
  std::lock_guard lock(state.session_mutex);
  return state.session.email;
}

ClientSession load_session_at_startup() {
  // Without the support directory the session starts from the defaults and
  // no stored token is restored.
  if (!app_support_dir().ok()) return ClientSession{};
  PersistedSession record;
  // A missing or unparsable file leaves record at its defaults, so the token restore has no file
  // token to migrate.
  if (auto text = read_session_file()) {
    if (auto parsed = parse_persisted_session(*text)) record = std::move(*parsed);
  }
  ClientSession session;
  session.session_token = restore_session_token(record.session_token);
  // The rewrite goes through persisted_session_text, which has no token key, so the plaintext
  // token leaves the file whether or not its migration succeeded.
  if (record.had_session_token) write_session_file(record);
  // A country that fails the rule falls back to an empty CountryCode instead of failing the load.
  session.country_preference = country_from_user_text(record.country_preference).value_or(helper::CountryCode());
  session.route_mode.stored = record.route_mode.empty() ? "rule" : record.route_mode;
  session.strategy_mode = record.strategy_mode.empty() ? "selected" : record.strategy_mode;
  session.email = record.email;
  return session;
}

}  // namespace qv::app::account
