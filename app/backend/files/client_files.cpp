/*
 * Resolves the per-user application-support directory, taking the home directory from a test
 * override when one is set and otherwise from the passwd entry of the real user id, and creates
 * any missing components. The log appender calls it on every write. The atomic writer builds a
 * temporary file beside its target and renames it into place. Raw descriptors are used throughout,
 * with write loops that retry on EINTR. home_override is shared between threads under
 * home_override_mutex.
 */
#include "app/backend/files/client_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <vector>

namespace qv::app {
namespace {

std::mutex home_override_mutex;
// Empty means the passwd entry is used.
std::filesystem::path home_override;

std::string home_from_passwd() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, so 16384 bytes is used instead.
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  passwd pw{};
  passwd* result = nullptr;
  for (;;) {
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
    // ERANGE means the buffer was too small. Doubling from 16384 allows six growths up to 1 MiB;
    // after that, ERANGE reads as no home.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A relative or empty pw_dir counts as no home; the HOME environment variable is never
    // consulted.
    if (rc != 0 || !result || !pw.pw_dir || pw.pw_dir[0] != '/') return {};
    return pw.pw_dir;
  }
}

// mkdir -p with mode 0700 for every directory it makes.
std::string make_directories(const std::filesystem::path& dir) {
  std::filesystem::path current;
  // The path is rebuilt part by part; for an absolute path the first part is "/". Directories that
  // already exist keep their mode. EEXIST is tolerated because another process may create the
  // directory between the stat and the mkdir.
  for (const auto& part : dir) {
    current /= part;
    struct stat st {};
    if (stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
      continue;
    }
    if (mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
  }
  return {};
}

}  // namespace

void set_home_directory_for_tests(const std::filesystem::path& home) {
  std::lock_guard lock(home_override_mutex);
  home_override = home;
}

DirOrError app_support_dir() {
  std::string home;
  {
    std::lock_guard lock(home_override_mutex);
    // The override is copied under the lock, so a concurrent set_home_directory_for_tests cannot
    // race the read.
    home = home_override.string();
  }
  if (home.empty()) home = home_from_passwd();
  if (home.empty()) return {{}, "无法读取 HOME 目录"};
  std::filesystem::path dir = std::filesystem::path(home) / ".local" / "share" / "HalvoMac";
  if (auto err = make_directories(dir); !err.empty()) return {{}, "创建运行目录失败：" + err};
  return {dir, {}};
}

std::string iso_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // When the clock or the conversion fails, the stamp is empty and the log line then begins with a
  // blank.
  if (now == static_cast<std::time_t>(-1) || !gmtime_r(&now, &tm)) return {};
  char buf[32];
  // "2026-01-02T03:04:05Z" is 20 characters and fits in 32; strftime would return 0 if it did not.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

void append_client_log(std::string_view message) {
  const auto dir = app_support_dir();
  if (!dir.ok()) return;
  std::string line = iso_now();
  line += ' ';
  line += message;
  line += '\n';
  // A failure to resolve or open the directory drops the line silently. O_APPEND places each write
  // at the current end of the file.
  const int fd = open((dir.dir / "client-native.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write ends the loop instead of spinning, and can leave a partial line behind.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

std::string write_file_atomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  std::random_device rd;
  // For example, target settings.json, pid 1234 and random value 42 give
  // "settings.json.tmp-1234-42". O_EXCL refuses to reuse an existing file, and O_NOFOLLOW refuses
  // a symbolic link at that name.
  const std::string tmp = target.string() + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(rd());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::strerror(errno);
  std::string error;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::strerror(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // fchmod sets the exact mode, since open's mode is reduced by the umask.
  if (error.empty() && fchmod(fd, mode) != 0) error = std::strerror(errno);
  // The data is flushed before the rename, so the name never points at unwritten contents.
  if (error.empty() && fsync(fd) != 0) error = std::strerror(errno);
  if (close(fd) != 0 && error.empty()) error = std::strerror(errno);
  if (error.empty() && rename(tmp.c_str(), target.c_str()) != 0) error = std::strerror(errno);
  if (!error.empty()) {
    // On any failure the temporary is removed and the target keeps its old contents.
    unlink(tmp.c_str());
    return error;
  }
  // Make the rename itself durable.
  const int dfd = open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

}  // namespace qv::app
