/*
 * Turns the record the installer script leaves in an update's staging folder into a one-time
 * notice for the next start. Every staging folder under the user's updates directory is searched,
 * and each record in it is read and removed. The newest record by modification time decides the
 * step and the staged package's version, and failed_step puts the step into words.
 */
#include "app/backend/updates/not_installed_notice.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/backend/files/client_files.h"
#include "app/backend/updates/installer_script.h"
#include "app/backend/updates/package_checks.h"
#include "app/backend/updates/update_policy.h"
#include "app/backend/updates/version.h"

namespace qv::app::updates {

namespace fs = std::filesystem;

namespace {

// What the user is told for the step the script names.
std::string failed_step(const std::string &step) {
  if (step == "swap") return "应用目录无法被替换";
  if (step == "copy") return "无法在应用目录旁放置新版本";
  if (step == "start") return "新版本无法启动";
  if (step == "interrupted") return "安装过程被中断";
  return "安装未完成";
}

}  // namespace

std::optional<std::string> take_not_installed_notice() {
  const DirOrError support = app_support_dir();
  if (!support.ok()) return std::nullopt;
  std::optional<std::string> latest_step, latest_version;
  struct timespec latest{};
  std::error_code error;
  for (fs::directory_iterator it(support.dir / "updates", error), end; !error && it != end; it.increment(error)) {
    const fs::path record = it->path() / kNotInstalledRecord;
    struct stat st;
    if (::lstat(record.c_str(), &st) != 0) continue;
    std::string step;
    // A record that is not a regular file, or is 64 bytes or more, leaves the step empty, and
    // failed_step turns that into its generic sentence.
    if (S_ISREG(st.st_mode) && st.st_size < 64) std::getline(std::ifstream(record), step);
    // Removed whether or not it turns out newest, so each record is told at most once.
    fs::remove(record, error);
    error.clear();
    // Only a strictly newer modification time replaces the kept record; on a tie the one the
    // iteration met first stays.
    if (latest_step && (st.st_mtim.tv_sec < latest.tv_sec ||
                        (st.st_mtim.tv_sec == latest.tv_sec && st.st_mtim.tv_nsec <= latest.tv_nsec))) {
      continue;
    }
    latest = st.st_mtim;
    latest_step = step;
    const auto bundle = find_app_bundle(it->path() / "package");
    latest_version = bundle ? bundle_version(*bundle) : std::nullopt;
  }
  if (!latest_step) return std::nullopt;
  const std::string why = failed_step(*latest_step) + "，已安装的版本保持不变";
  if (!latest_version || latest_version->empty()) return "更新未能安装：" + why;
  // Installed since (by hand, or by a later update): nothing to tell.
  if (compare_versions(*latest_version, kRunningVersion) != std::strong_ordering::greater) return std::nullopt;
  return "更新至 " + *latest_version + " 未能安装：" + why;
}

}  // namespace qv::app::updates
