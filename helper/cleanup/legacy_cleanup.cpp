/*
 * Removes the files an earlier VPN installation left under a root directory. perform acts only if
 * at least one of three fixed paths exists. It then asks the run callback to disable the old unit,
 * asks stop_processes to end the engine's processes, and unlinks the files that are regular files
 * or links. The helpers start a command without a shell under a time limit and signal root
 * processes through pidfds. remove_legacy_vpn connects these helpers to perform for root callers
 * and logs the count.
 */
#include "helper/cleanup/legacy_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace qv::helper::cleanup {
namespace {

// lstat does not follow links, so a dangling link counts as present.
bool exists_no_follow(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The real user id from /proc/<pid>/status ("Uid:\treal\teffective...").
std::optional<uid_t> real_uid_of(const std::string& status_path) {
  // Only the first "Uid:" line is read, and its first number is the real uid. A missing file or a
  // bad number gives no uid.
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long uid = 0;
    if (fields >> uid) return static_cast<uid_t>(uid);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string LegacyCleanup::path(const char* relative) const {
  // An empty or "/" root leaves paths unchanged. Trailing slashes are trimmed so that "/tmp/x//"
  // and "/etc/..." join as "/tmp/x/etc/...".
  if (root.empty() || root == "/") return relative;
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + relative;
}

std::vector<std::string> LegacyCleanup::perform() const {
  const std::vector<std::string> files = {path(kLegacyUnitFile), path(kLegacyControlTool), path(kLegacyEngine)};
  bool any = false;
  // With none of the files present, nothing runs and no callback is called.
  for (const auto& file : files) any = any || exists_no_follow(file);
  if (!any) return {};

  // The unit is stopped and processes are ended before deletion. Either callback may be empty, and
  // then its step is skipped.
  if (run) run(kSystemctl, {"disable", "--now", kLegacyUnit});
  if (stop_processes) stop_processes(path(kLegacyEngine));

  std::vector<std::string> removed;
  for (const auto& file : files) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) continue;
    // Directories and other file types at these paths are left in place.
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
    // unlink removes a link itself, never its target.
    if (::unlink(file.c_str()) == 0) removed.push_back(file);
  }
  ::rmdir(path(kLegacyDirectory).c_str());  // only when empty; the outcome does not matter
  return removed;
}

int run_command(const std::string& executable, const std::vector<std::string>& arguments,
                std::chrono::milliseconds limit) {
  // The child's standard streams are attached to /dev/null.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_storage = {executable};
  argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into argv_storage, which must outlive the posix_spawn call.
  for (auto& argument : argv_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so executable must be a path, and the arguments reach the
  // child as they are, with no shell in between.
  const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A normal exit gives its status; death by a signal gives -1.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // EINTR leaves the child unreaped, so the loop polls again.
    if (done < 0 && errno != EINTR) return -1;
    // On the deadline the child is killed and then reaped, so no zombie remains.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int stop_processes_by_executable(const std::string& executable_path, const std::string& proc) {
  DIR* directory = ::opendir(proc.c_str());
  if (directory == nullptr) return 0;
  int signalled = 0;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    // Only all-digit entries of the proc directory name processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // Hold the process first, then check it: a recycled pid cannot be hit.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    char target[4096];
    const std::string base = proc + "/" + name;
    // readlink does not add a terminator, so the returned length bounds the compared string.
    const ssize_t length = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    const auto uid = real_uid_of(base + "/status");
    // Requires real uid 0 and an exact match of the resolved path. A failed readlink or missing
    // uid skips the process.
    if (length > 0 && uid && *uid == 0 && std::string(target, static_cast<std::size_t>(length)) == executable_path) {
      if (::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0) ++signalled;
    }
    ::close(pidfd);
  }
  ::closedir(directory);
  return signalled;
}

std::size_t remove_legacy_vpn(uid_t real_uid, const std::function<void(const std::string&)>& log,
                              const std::string& root) {
  // Any caller other than real uid 0 changes nothing and logs nothing.
  if (real_uid != 0) return 0;
  LegacyCleanup cleanup;
  cleanup.root = root;
  // The exit status is discarded, so a failed systemctl does not stop the deletions.
  cleanup.run = [](const std::string& executable, const std::vector<std::string>& arguments) {
    run_command(executable, arguments);
  };
  cleanup.stop_processes = [](const std::string& path) { stop_processes_by_executable(path); };
  const auto removed = cleanup.perform();
  if (!removed.empty() && log) log("Removed " + std::to_string(removed.size()) + " legacy Quorvelin VPN files");
  return removed.size();
}

}  // namespace qv::helper::cleanup
