/*
 * Builds start at login from an XDG autostart entry. The entry's path is found under the home
 * directory, which is derived from the application-support directory. Only a bundle or an
 * /opt/quorvelin/quorvelin executable counts as installed. Start at login is reported as on while
 * the entry exists. The entry's text carries its Exec path quoted in two layers.
 */
#include "app/backend/settings/autostart.h"

#include "app/backend/files/client_files.h"
#include "app/backend/updates/update_policy.h"

namespace qv::app::settings {

quorvelin_core::Result<std::filesystem::path> autostart_entry_path() {
  using R = quorvelin_core::Result<std::filesystem::path>;
  auto support = app_support_dir();
  if (!support.ok()) return R::failure("无法读取 HOME 目录");
  // <home>/.local/share/HalvoMac -> <home>
  const auto home = support.dir.parent_path().parent_path().parent_path();
  const auto dir = home / ".config" / "autostart";
  std::error_code error;
  // With an error code, a failure becomes a message instead of an exception. A directory that
  // already exists is not an error.
  std::filesystem::create_directories(dir, error);
  if (error) return R::failure("创建 LaunchAgents 目录失败：" + error.message());
  return R::success(dir / kAutostartFileName);
}

std::optional<std::filesystem::path> installed_application() {
  if (auto bundle = updates::current_app_bundle()) return *bundle / "bin" / "quorvelin";
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  // Without a bundle, only a running executable at .../opt/quorvelin/quorvelin counts as
  // installed. Anything else, such as a build tree, gives nothing.
  const auto folder = exe.parent_path();
  if (exe.filename() == "quorvelin" && folder.filename() == "quorvelin" && folder.parent_path().filename() == "opt") {
    return exe;
  }
  return std::nullopt;
}

bool is_start_on_boot_enabled() {
  auto path = autostart_entry_path();
  if (!path.ok()) return false;
  std::error_code error;
  // Any error while checking counts as not enabled.
  return std::filesystem::exists(path.value(), error);
}

std::optional<std::string> exec_argument(const std::string &text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    // Bytes 0x80 and above pass through unchanged, so UTF-8 paths survive.
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    // Example: `$USER` becomes `\$USER` in this pass and `\\$USER` after the second pass. `%` is
    // doubled rather than backslashed, so the second pass leaves `%%` as it is.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += static_cast<char>(c);
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::optional<std::string> autostart_entry(const std::filesystem::path &executable) {
  auto program = exec_argument(executable.string());
  if (!program) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorvelin\n"
         "Exec=" + *program + " --background\n"
         "Icon=quorvelin\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace qv::app::settings
