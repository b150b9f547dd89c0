/*
 * Answers the previous-engine check with false, maps cleanup error codes to localized messages,
 * and deletes the stale runtime configuration file.
 */
#include "app/native/helper_client/privileged_cleanup.h"

#include <filesystem>
#include <system_error>

#include "app/backend/files/client_files.h"
#include "app/native/helper_client/native_texts.h"

namespace qv::native {

bool previous_engine_present() { return false; }

std::optional<std::string> friendly_error(std::string_view error) {
  // The cancelled code is checked first, so a text holding both codes gets the cancelled message.
  if (error.find(kAuthCancelledCode) != std::string_view::npos) {
    return std::string(local_text(texts::kCleanupCancelled));
  }
  if (error.find(kAuthFailedCode) != std::string_view::npos) return std::string(local_text(texts::kCleanupFailed));
  return std::nullopt;
}

void clear_persisted_runtime_config() {
  const auto dir = app::app_support_dir();
  // Without an application-support directory there is nothing to delete. Removal errors, including
  // a missing file, are ignored.
  if (!dir.ok()) return;
  std::error_code ignored;
  std::filesystem::remove(dir.dir / "config.json", ignored);
}

}  // namespace qv::native
