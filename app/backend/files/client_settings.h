#pragma once
// "settings.json": automatic rule updates, start at login and the time of the
// last rule pack update. A missing, unreadable or ill-formed file (a missing
// boolean included) reads as the defaults; the file is written pretty-printed
// with two-space indentation in the order below, through a renamed temporary.

#include <optional>
#include <string>

namespace qv::app {

struct ClientSettings {
  bool auto_update_rules = true;
  bool start_on_boot = false;
  std::optional<std::string> last_rules_update_at;
};

ClientSettings load_client_settings();
// Empty on success, else the failure text.
std::string save_client_settings(const ClientSettings& settings);

// The file's exact text for `settings` (no final line feed).
std::string client_settings_text(const ClientSettings& settings);
// Reads the file's text; nullopt when it is not a valid settings document.
std::optional<ClientSettings> parse_client_settings(std::string_view text);

}  // namespace qv::app
