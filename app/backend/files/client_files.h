#pragma once
// The per-user application-support directory and the client log.
//
// The directory is <home>/.local/share/HalvoMac, home taken from the passwd
// entry of the process's user (the daemon finds the user's rule packs in the
// same place); it is created with mode 0700 on every call, never cached.
// The log "client-native.log" gets one line per event: UTC stamp, a blank,
// the message, a line feed; append-only, failures swallowed.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace qv::app {

// The directory, or the failure text ("无法读取 HOME 目录",
// "创建运行目录失败：…").
struct DirOrError {
  std::filesystem::path dir;
  std::string error;
  bool ok() const { return error.empty(); }
};
DirOrError app_support_dir();

// The current UTC time as 2026-01-02T03:04:05Z, or empty when unavailable.
std::string iso_now();

void append_client_log(std::string_view message);

// Test builds only: use `home` instead of the passwd entry (empty restores it).
void set_home_directory_for_tests(const std::filesystem::path& home);

// Writes `bytes` to a temporary file beside `target` (mode `mode`), fsyncs it
// and renames it over `target`. Returns empty on success, else the system text.
std::string write_file_atomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode);

}  // namespace qv::app
