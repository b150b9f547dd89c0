#pragma once
// "session.json": the e-mail, selected line, country preference and modes of
// the session, so they survive a restart. The bearer token is never written
// here (it goes to the secret stores); a token found in an older file is
// moved out at start-up and the file rewritten without it.

#include <optional>
#include <string>
#include <string_view>

#include "app/backend/state/app_state.h"

namespace qv::app::account {

struct PersistedSession {
  std::optional<std::string> email;
  std::optional<std::string> selected_line_id;
  std::string country_preference;
  std::string route_mode;
  std::string strategy_mode;
  std::optional<std::string> session_token;  // read from legacy files only
  bool had_session_token = false;            // the file named "session_token" at all
};

// nullopt when the text is not a usable session document (not JSON, a key
// given twice, a value of the wrong type).
std::optional<PersistedSession> parse_persisted_session(std::string_view text);
// The file's exact text: five keys in order, two-space indentation, no final line feed.
std::string persisted_session_text(const PersistedSession& record);

// A country the user (or a file) names, read by the session's rule: Unicode
// white space trimmed, ASCII upper case, then empty or two letters A to Z.
// " us " → "US", "" → "", "usa"/"U1"/"ß" → nullopt.
std::optional<helper::CountryCode> country_from_user_text(std::string_view text);

// Writes the file and stores the token; call with state.session_mutex held.
void save_session(const ClientSession& session);
// Deletes the stored token and the file.
void clear_session_file();
// The sign-out reset: every text empty, every optional absent, flags false.
ClientSession signed_out_session();

// Locked reader.
std::optional<std::string> session_email(AppState& state);

// Start-up: the session from the file and the secret stores.
ClientSession load_session_at_startup();

}  // namespace qv::app::account
