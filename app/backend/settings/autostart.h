// Start at login through an XDG autostart entry:
// <home>/.config/autostart/com.halvoran.cloud.macos.autostart.desktop, whose
// Exec line starts the installed application with --background (window
// hidden, output into autostart.out.log and autostart.err.log in the
// application-support directory). Start at login is on exactly while the
// entry exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "app/core/result.h"

namespace qv::app::settings {

inline constexpr const char *kAutostartFileName = "com.halvoran.cloud.macos.autostart.desktop";

// The installed application that start at login launches: the running
// executable when an installation put it in place, either the installed
// application <prefix>/opt/quorvelin/quorvelin (scripts/install.sh; the prefix
// is empty, or a packaging root) or <dir>.app/bin/quorvelin of a
// self-contained copy; nothing when it runs from anywhere else (a build tree).
std::optional<std::filesystem::path> installed_application();

// The entry's path (its directory created), or the failure message.
quorvelin_core::Result<std::filesystem::path> autostart_entry_path();
bool is_start_on_boot_enabled();

// One Exec argument quoted by the Desktop Entry rules: in double quotes, with
// `"`, `` ` ``, `$` and `\` escaped by a backslash, "%" doubled, and the
// result escaped once more as a string value (each `\` doubled). Nothing when
// the text holds a control character, which an Exec line cannot carry.
std::optional<std::string> exec_argument(const std::string &text);

// The whole entry for `executable`; nothing when the path cannot be written.
std::optional<std::string> autostart_entry(const std::filesystem::path &executable);

}  // namespace qv::app::settings
