/*
 * Updates the local rule pack from the service. A process-wide flag lets one update run at a time.
 * The manifest is fetched next and must name the expected package file with a 64-digit hex
 * SHA-256. The pack is then downloaded under kLargestPackBytes and must be at least
 * kSmallestPackBytes long and match that hash. Only then is it written durably, followed by the
 * index holding its hash, and last the settings' update stamp. parse_utc_stamp and
 * rules_update_due decide separately whether a stored stamp is a full day old.
 */
#include "app/backend/rules/rule_pack_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>

#include "app/backend/files/client_files.h"
#include "app/backend/files/client_settings.h"
#include "app/backend/http/service_headers.h"
#include "app/backend/rules/pack_download.h"

namespace qv::app::rules {
namespace {

using nlohmann::json;

constexpr const char* kBusy = "规则正在更新，请稍候";
constexpr const char* kManifestUnavailable = "读取规则清单失败";
constexpr const char* kManifestMalformed = "规则清单格式错误";
constexpr const char* kManifestNoPackage = "规则清单缺少 QuorCore 规则包";
constexpr const char* kNoValidHash = "规则包缺少有效校验值";
constexpr const char* kWrongKind = "规则包类型无效";
constexpr const char* kDownloadFailed = "下载规则包失败";
constexpr const char* kTooLarge = "规则包过大";
constexpr const char* kReadFailed = "读取规则包失败";
constexpr const char* kVerifyFailed = "规则包校验失败，已保留旧规则";
constexpr const char* kNoDirectory = "无法创建规则目录";
constexpr const char* kCannotWrite = "无法写入规则包";
constexpr const char* kCannotSave = "无法保存规则包";
constexpr const char* kCannotReplace = "无法替换规则包";
constexpr const char* kCannotSaveIndex = "无法保存规则索引";
constexpr const char* kCannotUpdateIndex = "无法更新规则索引";

// RULE_UPDATE: true while an update runs in this process.
std::atomic<bool> rule_update_running{false};

// RAII guard for rule_update_running. exchange returns the old value, so only the caller that
// found it false takes the slot. A second, concurrent caller sees true, reports busy, and its
// destructor leaves the first caller's flag alone.
class UpdateSlot {
 public:
  UpdateSlot() : taken_(!rule_update_running.exchange(true, std::memory_order_acq_rel)) {}
  ~UpdateSlot() {
    if (taken_) rule_update_running.store(false, std::memory_order_release);
  }
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

std::vector<http::Header> rule_headers() { return {http::platform_header(), http::app_token_header()}; }

// Exactly 64 characters from 0-9 and a-f, the hex length of a SHA-256 digest. The caller
// lowercases first, so uppercase digits from the manifest still pass.
bool lower_hex_64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Loops over partial writes and retries on EINTR. A zero-byte write counts as failure so the loop
// cannot spin forever.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// O_EXCL with O_NOFOLLOW fails if anything already exists at the path, a symlink included. The
// file is created owner-only (0600).
int create_exclusive(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// fsync on the directory makes a preceding rename durable. Failure to open or sync is ignored.
void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Steps after the bytes are verified: pack, index, stamp. Empty on success.
std::string store_pack(const std::string& hash, const std::string& bytes, std::string& stamp) {
  auto support = app_support_dir();
  if (!support.ok()) return support.error;
  const std::filesystem::path dir = support.dir / kRulesDirectoryName;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error || !std::filesystem::is_directory(dir)) return kNoDirectory;

  // The temporary file is named after the hash, so only a leftover from a run for the same pack
  // collides with it. It is unlinked and creation is retried exactly once.
  const std::filesystem::path temporary = dir / (hash + ".tmp");
  int fd = create_exclusive(temporary);
  if (fd < 0 && errno == EEXIST) {
    // A leftover of an interrupted run with the same hash.
    if (::unlink(temporary.c_str()) != 0) return kCannotWrite;
    fd = create_exclusive(temporary);
  }
  if (fd < 0) return kCannotWrite;
  bool saved = write_all(fd, bytes) && ::fsync(fd) == 0;
  // close runs before the && test, so the descriptor is closed even when the write or fsync
  // already failed.
  saved = (::close(fd) == 0) && saved;
  if (!saved) return kCannotSave;
  // rename atomically replaces any existing pack of that hash. The pack is in place before the
  // index naming it is written, so an interruption between the two leaves the old index untouched.
  if (::rename(temporary.c_str(), (dir / (hash + ".qvr")).c_str()) != 0) return kCannotReplace;
  sync_directory(dir);

  const std::filesystem::path index_temporary = dir / (std::string(kIndexFileName) + ".tmp");
  // Unlike the pack, the index temporary is truncated and reused if present, not created
  // exclusively.
  fd = ::open(index_temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kCannotSaveIndex;
  saved = write_all(fd, hash) && ::fsync(fd) == 0;
  saved = (::close(fd) == 0) && saved;
  if (!saved) return kCannotSaveIndex;
  if (::rename(index_temporary.c_str(), (dir / kIndexFileName).c_str()) != 0) return kCannotUpdateIndex;
  sync_directory(dir);

  // The stamp is set only after both renames succeed. The settings save's result becomes this
  // function's result.
  ClientSettings settings = load_client_settings();
  stamp = iso_now();
  settings.last_rules_update_at = stamp;
  return save_client_settings(settings);
}

// Counts days from 1970-01-01 using years that start in March, so the leap day falls at the end of
// a year. For y=1970, m=1, d=1: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
// 4*146097+135080-719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Subtracting 399 before dividing makes the division round down for negative years, so earlier
  // eras stay correct.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Clamps instead of overflowing. If a-b overflows, b < 0 means the true result was too large
// (max); otherwise it was too small (min). For example, max minus -1 gives max.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::mutex unparsable_mutex;
// Guarded by unparsable_mutex. Entries are never removed.
std::set<std::string> unparsable_seen;  // stamps already answered due once

}  // namespace

json failed_update(const std::string& message) { return {{"error", message}, {"updated", false}}; }

// Returns a failure with its message at the first check that fails. The slot is held until return,
// through download and storing.
UpdateOutcome update_rules_package(const http::ServiceClient& client) {
  UpdateSlot slot;
  if (!slot.taken()) return UpdateOutcome::failure(kBusy);

  http::Request manifest_request;
  manifest_request.path = "/api/clients/rules/manifest";
  manifest_request.headers = rule_headers();
  const auto manifest_exchange = client.send(manifest_request);
  if (!manifest_exchange.response) return UpdateOutcome::failure(kManifestUnavailable);
  const auto& manifest_response = *manifest_exchange.response;
  // Only 4xx and 5xx count as unavailable; any other status goes on to parsing.
  if (manifest_response.status >= 400 && manifest_response.status <= 599) return UpdateOutcome::failure(kManifestUnavailable);
  // With exceptions off, invalid JSON yields a discarded value instead of throwing.
  json manifest = json::parse(manifest_response.body_text, nullptr, false);
  if (manifest.is_discarded()) return UpdateOutcome::failure(kManifestMalformed);
  if (!manifest.is_object() || !manifest.contains("quorCorePackage")) return UpdateOutcome::failure(kManifestNoPackage);
  const json& package = manifest["quorCorePackage"];
  std::string hash;
  // A missing or non-string sha256 leaves hash empty, which then fails the hex check below. The
  // hash check runs before the filename check, so an entry with neither reports the hash error.
  if (package.is_object() && package.contains("sha256") && package["sha256"].is_string()) {
    hash = package["sha256"].get<std::string>();
    for (char& c : hash) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (!lower_hex_64(hash)) return UpdateOutcome::failure(kNoValidHash);
  if (!package.is_object() || !package.contains("filename") || package["filename"] != "quorcore-rules.qvr") {
    return UpdateOutcome::failure(kWrongKind);
  }

  auto download = download_pack(client.settings(), "/api/clients/rules/quorcore-rules.qvr", rule_headers(),
                                kLargestPackBytes);
  switch (download.result) {
    case PackDownload::Result::kNoResponse:
    case PackDownload::Result::kErrorStatus: return UpdateOutcome::failure(kDownloadFailed);
    case PackDownload::Result::kTooLarge: return UpdateOutcome::failure(kTooLarge);
    case PackDownload::Result::kReadFailed: return UpdateOutcome::failure(kReadFailed);
    case PackDownload::Result::kBody: break;
  }
  // Both the size floor and the digest must pass. Comparing against the lowercased manifest hash
  // works only if sha256_hex returns lowercase hex.
  if (download.body.size() < kSmallestPackBytes || sha256_hex(download.body) != hash) {
    return UpdateOutcome::failure(kVerifyFailed);
  }

  std::string stamp;
  std::string failure = store_pack(hash, download.body, stamp);
  if (!failure.empty()) return UpdateOutcome::failure(failure);
  return UpdateOutcome::success(json{{"contentHash", hash}, {"count", 1}, {"lastRulesUpdateAt", stamp},
                                     {"source", "quorcore"}, {"updated", true}});
}

// Accepts only the fixed 20-character UTC form and returns seconds since 1970. Months are checked
// against their real lengths with the Gregorian leap rule: a year divisible by 100 but not 400
// keeps 28 February days.
std::optional<std::int64_t> parse_utc_stamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t width) -> std::optional<unsigned> {
    unsigned value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      // Every field is at most 4 digits, so value stays at most 9999 and cannot overflow.
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  const unsigned month_days = kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
  // A second of 60 is allowed for leap seconds and simply counts into the next minute.
  if (*day > month_days || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// An absent stamp is due. A readable stamp is due once now is at least 86400 seconds past it. For
// a stamp t, now t+86400 gives 86400 > 86399, so it is due; t+86399 is not. A stamp in the future
// gives a negative difference and is never due.
bool rules_update_due(const std::optional<std::string>& last, std::int64_t now_unix) {
  if (!last) return true;
  auto stored = parse_utc_stamp(*last);
  if (!stored) {
    // Due once per unreadable text, not on every call (its update would
    // replace it; a failed one is retried by the periodic update).
    std::lock_guard guard(unparsable_mutex);
    // insert reports true only the first time this text is seen in the process.
    return unparsable_seen.insert(*last).second;
  }
  return saturating_sub(now_unix, *stored) > 86399;
}

bool rules_update_due(const std::optional<std::string>& last) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Uses whole seconds of the system clock, the same scale parse_utc_stamp returns.
  return rules_update_due(last, static_cast<std::int64_t>(now));
}

}  // namespace qv::app::rules
