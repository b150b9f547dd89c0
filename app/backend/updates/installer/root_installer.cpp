#include "app/backend/updates/installer/root_installer.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/backend/files/process.h"
#include "app/backend/updates/installed_update.h"
#include "app/backend/updates/package_checks.h"
#include "app/backend/updates/tree_swap.h"
#include "app/backend/updates/version.h"

namespace qv::app::updates {

namespace fs = std::filesystem;

namespace {

// A package over the bound the application downloads is refused before a byte
// of it is copied.
constexpr off_t kLargestPackage = static_cast<off_t>(kLargestPackageBytes);
// The piece of the package held in memory at a time while it is copied and checked.
constexpr size_t kCopyBuffer = 1u << 20;
// The signals a terminal sends: none of them may end or stop a run half-way.
constexpr int kTerminalSignals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP};
constexpr auto kAppExitBound = std::chrono::seconds(120);
constexpr auto kDaemonInstallBound = std::chrono::seconds(180);
constexpr const char *kInstalledPrefix = "/opt/quorvelin";

// The file descriptor of a file closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd &operator=(Fd &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// What the run says: to "install.log" always, and to the application (the
// standard output) until it has been told to exit.
class Report {
 public:
  void open_log(int fd) { log_ = fd; }
  void line(const std::string &text) {
    const std::string out = text + "\n";
    if (log_ >= 0) (void)!::write(log_, out.data(), out.size());
  }
  // A refusal: logged, and the application shows it; the run ends with `status`.
  int refuse(const std::string &text, int status = 1) {
    line("Quorvelin updater refused: " + text);
    if (!told_exit_) say(text);
    return status;
  }
  // Tells the application to exit; false when nobody reads any more.
  bool tell_ready() {
    told_exit_ = true;
    const bool heard = say(kInstallerReady);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(null);
    }
    return heard;
  }

 private:
  static bool say(const std::string &text) {
    const std::string out = text + "\n";
    return ::write(1, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  }
  int log_ = -1;
  bool told_exit_ = false;
};

bool root_only(const struct stat &st) { return st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH)); }

// A directory that only root can change, reached without a link at its end.
bool root_only_dir(const fs::path &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && root_only(st);
}

std::optional<long> decimal(const char *text, long low, long high) {
  if (!text || !*text) return std::nullopt;
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno || *end || value < low || value > high) return std::nullopt;
  return value;
}

// The real uid of a running process.
std::optional<uid_t> process_uid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      long uid = -1;
      if (fields >> uid && uid >= 0) return static_cast<uid_t>(uid);
    }
  }
  return std::nullopt;
}

// The session part of the application's environment, for starting it again
// as the user: display, bus, runtime directory, desktop and language.
std::vector<std::string> session_environment(pid_t pid) {
  static const char *const kept[] = {"DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY=", "DBUS_SESSION_BUS_ADDRESS=",
                                     "XDG_RUNTIME_DIR=", "XDG_SESSION_TYPE=", "XDG_SESSION_CLASS=",
                                     "XDG_SESSION_ID=", "XDG_CURRENT_DESKTOP=", "XDG_SESSION_DESKTOP=",
                                     "XDG_DATA_DIRS=", "XDG_CONFIG_DIRS=", "LANG=", "LANGUAGE=", "LC_", "TZ="};
  std::vector<std::string> out;
  Fd fd(::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  std::string text;
  char chunk[4096];
  ssize_t n;
  while (text.size() < (1u << 20) && (n = ::read(fd.get(), chunk, sizeof chunk)) > 0) text.append(chunk, n);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    for (const char *prefix : kept) {
      if (entry.rfind(prefix, 0) == 0 && entry.find('=') != std::string::npos) {
        out.push_back(entry);
        break;
      }
    }
    start = end + 1;
  }
  return out;
}

// Opens a regular file of `owner` in the directory `dir` without following a
// link or waiting, of at most `limit` bytes; its size in `size`, the failure
// text otherwise.
Fd open_owned(int dir, const char *name, uid_t owner, off_t limit, off_t &size, std::string &error) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    error = std::string("无法读取 ") + name + "：" + std::strerror(errno);
    return Fd();
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != owner || st.st_nlink != 1) {
    error = std::string(name) + " 不是请求者自己的普通文件";
    return Fd();
  }
  if (st.st_size > limit) {
    error = std::string(name) + " 过大";
    return Fd();
  }
  size = st.st_size;
  return fd;
}

// One read, repeated when a signal interrupts it.
ssize_t read_some(int fd, char *into, size_t room) {
  ssize_t n;
  do {
    n = ::read(fd, into, room);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads a small file of `owner` (see open_owned) whole.
std::optional<std::string> read_owned(int dir, const char *name, uid_t owner, size_t limit, std::string &error) {
  off_t size = 0;
  Fd fd = open_owned(dir, name, owner, static_cast<off_t>(limit), size, error);
  if (!fd) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<size_t>(size) + 1);
  size_t got = 0;
  ssize_t n;
  while (got < bytes.size() && (n = read_some(fd.get(), bytes.data() + got, bytes.size() - got)) > 0) {
    got += static_cast<size_t>(n);
  }
  if (got != static_cast<size_t>(size)) {
    error = std::string(name) + " 在读取时被改动";
    return std::nullopt;
  }
  bytes.resize(got);
  return bytes;
}

bool write_all(int fd, const char *bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Nothing of the new tree may be changed by anyone but root, nor be a link.
bool seal_tree(const fs::path &tree) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(tree, fs::directory_options::none, error), end; !error && it != end;
       it.increment(error)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 || st.st_gid != 0) {
      if (::lchown(it->path().c_str(), 0, 0) != 0) return false;
    }
    if (::chmod(it->path().c_str(), st.st_mode & 0755) != 0) return false;
  }
  struct stat st;
  return !error && ::lstat(tree.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::chmod(tree.c_str(), st.st_mode & 0755) == 0 && (st.st_uid == 0 || ::lchown(tree.c_str(), 0, 0) == 0);
}

// Leaves the terminal (if any) before anything is written, so neither ^C, ^Z
// nor closing the terminal can end a run half-way: the terminal's signals are
// ignored and the run goes on in a session of its own. A process that leads
// its process group (started by a shell) cannot start a session, so the run
// goes on in a child, and the first process only waits to pass its exit
// status on. Returns in the process that does the run.
void detach_from_terminal() {
  for (const int number : kTerminalSignals) ::signal(number, SIG_IGN);
  if (::setsid() >= 0) return;
  const pid_t child = ::fork();
  if (child < 0) return;  // the signals are ignored all the same
  if (child == 0) {
    ::setsid();
    return;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(1);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Runs a program as root with a fixed environment; its exit status, or -1.
// It ends with the run (a run killed meanwhile leaves no second writer to
// whoever finishes its work); `started` is called once it runs.
int run_as_root(const std::vector<std::string> &args, std::chrono::seconds bound,
                const std::function<void()> &started = {}) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *envp[] = {path, nullptr};
    start_as_start_program_does();
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  if (started) started();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name, home, shell;
};

// Starts `program` as the user in a session of its own with `environment`;
// empty when it was started, else the system's error text.
std::string start_as_user(const fs::path &program, const User &user, const std::vector<std::string> &environment) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return std::strerror(errno);
  }
  if (child == 0) {
    ::close(report[0]);
    const auto fail = [&](int code) {
      (void)!::write(report[1], &code, sizeof code);
      ::_exit(127);
    };
    ::setsid();
    if (::initgroups(user.name.c_str(), user.gid) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0) {
      fail(errno);
    }
    // Kept past 2 only until the exec (start_as_start_program_does).
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (::chdir(user.home.c_str()) != 0) (void)!::chdir("/");
    std::vector<std::string> env = environment;
    env.push_back("HOME=" + user.home);
    env.push_back("USER=" + user.name);
    env.push_back("LOGNAME=" + user.name);
    env.push_back("SHELL=" + user.shell);
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char *argv[] = {path.data(), nullptr};
    start_as_start_program_does();
    ::execve(path.c_str(), argv, envp.data());
    fail(errno);
  }
  ::close(report[1]);
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof code)) {
    ::waitpid(child, nullptr, 0);
    return std::strerror(code);
  }
  return {};
}

// Waits for the process behind `pidfd` (or `pid` where pidfds are missing) to end.
bool wait_exit(int pidfd, pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int r = ::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 1)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    } else {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  return false;
}

bool same_file_content(const fs::path &a, const fs::path &b) {
  Fd x(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), y(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!x || !y) return false;
  std::vector<char> left(64 * 1024), right(64 * 1024);
  while (true) {
    const ssize_t n = read_some(x.get(), left.data(), left.size());
    if (n < 0) return false;
    size_t got = 0;
    ssize_t m = 0;
    while (got < static_cast<size_t>(n) && (m = read_some(y.get(), right.data() + got, n - got)) > 0) {
      got += static_cast<size_t>(m);
    }
    if (m < 0 || got != static_cast<size_t>(n)) return false;
    if (n == 0) return read_some(y.get(), right.data(), 1) == 0;
    if (std::memcmp(left.data(), right.data(), static_cast<size_t>(n)) != 0) return false;
  }
}

class Installer {
 public:
  Installer(std::string public_key_hex, const char *stop_at)
      : public_key_hex_(std::move(public_key_hex)), stop_at_(stop_at) {}
  ~Installer() {
    std::error_code ignored;
    if (!work_.empty() && !keep_copy_) fs::remove_all(work_, ignored);
    // Removed while still held: a run that opened it meanwhile takes a new one.
    if (lock_) ::unlink(lock_path_.c_str());
  }

  int run(int argc, char **argv);

 private:
  enum class Lock { taken, busy, failed };
  // One run at a time for the tree: a root-only lock file beside it.
  Lock lock_runs();
  // Clears what earlier runs left beside the tree; while the installed tree
  // is not whole, a whole tree one of them holds is brought back first.
  LeftCopies clear_stale_copies();
  // Puts both folders of an exchange on the disk before anything of the tree
  // that left is removed; false (logged, and the copy folder kept) when it could not.
  bool flush_exchange(const fs::path &other);
  // An exchange with `other` that may not have reached the disk: logged, and
  // the copy folder kept.
  void keep_unflushed(const fs::path &other, const std::string &failure);
  // The one way a tree comes back: `kept` is exchanged in and flushed, and
  // the daemon brought in line with it; false (logged) when nothing moved.
  bool bring_back(const fs::path &kept);
  // Copies the package into the work directory and checks its signature on
  // the way; the failure text, or nothing.
  std::optional<std::string> copy_package(int from, off_t size, const std::string &signature);
  // The installed tree is whole: its description and everything the
  // installed layout holds.
  bool tree_whole() const { return whole_tree(tree_, BundleLayout::kInstalled); }
  // Runs the swap in a child and finishes its work when it is killed on the way.
  int install_guarded(const fs::path &bundle, const std::string &version);
  // The swap and what follows it; `progress` (or -1) learns when the
  // application has been started.
  int install(const fs::path &bundle, const std::string &version, int progress);
  // After the swap: the daemon to match the new tree, then the application.
  int finish_install(int progress);
  // What the guarded run does when the swap was killed: keeps the whole tree
  // that is installed, brings the daemon to it and starts the application.
  int recover(const std::string &version, bool app_started);
  bool daemon_differs() const;
  bool run_daemon_installer() const;
  // Starts the installed application as the user; false (logged) when it could not.
  bool relaunch(const char *which);
  // Puts the previous tree back (with its daemon) and starts it; the run's exit status.
  int restore();

  // The tests' build stops the run at the stage it was told (see root_installer.h).
  void stop_point(const char *stage) const {
    if (stop_at_ && std::strcmp(stop_at_, stage) == 0) ::raise(SIGSTOP);
  }

  std::string public_key_hex_;
  const char *stop_at_;
  Report report_;
  User user_;
  pid_t app_pid_ = -1;
  Fd pidfd_;
  std::vector<std::string> session_;
  fs::path tree_, work_, backup_, lock_path_;
  Fd lock_;
  std::string root_;  // the system root the application directory is installed below ("" for /)
  bool keep_copy_ = false;  // an exchange that did not reach the disk: the copy folder stays
};

Installer::Lock Installer::lock_runs() {
  lock_path_ = tree_.parent_path() / (tree_.filename().string() + ".update-lock");
  for (int attempt = 0; attempt < 8; ++attempt) {
    Fd fd(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat held, named;
    if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != 0) return Lock::failed;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Lock::busy : Lock::failed;
    // The run before may have removed the file between our open and our lock.
    if (::stat(lock_path_.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      lock_ = std::move(fd);
      return Lock::taken;
    }
  }
  return Lock::failed;
}

LeftCopies Installer::clear_stale_copies() {
  const LeftCopies left = clear_left_copies(tree_, BundleLayout::kInstalled, 0);
  // The tree that came back runs with its own daemon and engine.
  if (!left.brought_back.empty() && daemon_differs() && !run_daemon_installer()) {
    report_.line("Quorvelin updater could not bring the helper daemon in line with the tree put back");
  }
  return left;
}

bool Installer::flush_exchange(const fs::path &other) {
  if (updates::flush_exchange(other, tree_)) return true;
  keep_unflushed(other, std::strerror(errno));
  return false;
}

void Installer::keep_unflushed(const fs::path &other, const std::string &failure) {
  report_.line("Quorvelin updater could not flush the exchange: " + failure + "; what it moved aside is kept in " +
               other.parent_path().string());
  keep_copy_ = true;
}

bool Installer::bring_back(const fs::path &kept) {
  const SwapOutcome brought = updates::bring_back(kept, tree_);
  if (brought.how == Swapped::kFailed) {
    report_.line("Quorvelin updater could not restore the previous bundle: " + brought.failure + "; it is kept in " +
                 kept.string());
    return false;
  }
  if (brought.how == Swapped::kNotFlushed) keep_unflushed(kept, brought.failure);
  if (daemon_differs() && !run_daemon_installer()) report_.line("Quorvelin updater could not restore the helper daemon");
  return true;
}

std::optional<std::string> Installer::copy_package(int from, off_t size, const std::string &signature) {
  Fd to(::open((work_ / kStagedPackage).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) return "保存更新包失败：" + std::string(std::strerror(errno));
  SignatureCheck check(signature, public_key_hex_);
  std::vector<char> buffer(kCopyBuffer);
  off_t copied = 0;
  while (copied <= size) {
    const ssize_t n = read_some(from, buffer.data(), buffer.size());
    if (n < 0) return std::string("无法读取 ") + kStagedPackage + "：" + std::strerror(errno);
    if (n == 0) break;
    copied += n;
    if (copied > size) break;
    if (!write_all(to.get(), buffer.data(), static_cast<size_t>(n))) {
      return "保存更新包失败：" + std::string(std::strerror(errno));
    }
    check.add({buffer.data(), static_cast<size_t>(n)});
  }
  if (copied != size) return std::string(kStagedPackage) + " 在读取时被改动";
  if (::fsync(to.get()) != 0) return "保存更新包失败：" + std::string(std::strerror(errno));
  if (!check.valid()) return std::string("更新包签名无效");
  return std::nullopt;
}

int Installer::run(int argc, char **argv) {
  if (::geteuid() != 0) return report_.refuse("更新安装程序需要管理员权限");
  if (argc != 3) return report_.refuse("用法：quorvelin-update-install 暂存目录 进程号");
  const fs::path staging = argv[1];
  const auto pid = decimal(argv[2], 2, 1L << 22);
  if (!staging.is_absolute() || !pid) return report_.refuse("用法：quorvelin-update-install 暂存目录 进程号");
  app_pid_ = static_cast<pid_t>(*pid);

  // This installer replaces the directory it was installed in, nothing else.
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error || self.parent_path().filename() != "libexec") return report_.refuse("更新安装程序不在应用目录中");
  tree_ = self.parent_path().parent_path();
  if (!root_only_dir(tree_) || !root_only_dir(tree_.parent_path()) || !root_only_dir(tree_ / "libexec")) {
    return report_.refuse("应用目录必须只有管理员可以修改");
  }
  const std::string tree_text = tree_.string();
  const std::string prefix = kInstalledPrefix;
  if (tree_text.size() > prefix.size() && tree_text.compare(tree_text.size() - prefix.size(), prefix.size(), prefix) == 0) {
    root_ = tree_text.substr(0, tree_text.size() - prefix.size());
  }

  // One run at a time, from here to its end: a second one is refused, so two
  // packages are never installed (nor the application started) one after the other.
  switch (lock_runs()) {
    case Lock::taken:
      break;
    case Lock::busy:
      return report_.refuse("另一个更新正在安装，请稍后再试");
    case Lock::failed:
      return report_.refuse("无法锁定应用目录");
  }
  const LeftCopies stale = clear_stale_copies();

  // Who asked: pkexec names the user; run by root directly, the application's owner.
  pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, app_pid_, 0)));
  const auto app_uid = process_uid(app_pid_);
  if (!app_uid) return report_.refuse("应用进程 " + std::string(argv[2]) + " 不存在");
  uid_t uid = *app_uid;
  if (const char *asker = std::getenv("PKEXEC_UID")) {
    const auto parsed = decimal(asker, 0, 0x7fffffff);
    if (!parsed || static_cast<uid_t>(*parsed) != *app_uid) return report_.refuse("应用进程不属于请求者");
    uid = static_cast<uid_t>(*parsed);
  }
  const passwd *account = ::getpwuid(uid);
  if (!account) return report_.refuse("请求者不是本机用户");
  user_ = {uid, account->pw_gid, account->pw_name, account->pw_dir, account->pw_shell ? account->pw_shell : "/bin/sh"};
  session_ = session_environment(app_pid_);

  // The staging directory: the user's own, reached without following a link.
  Fd staging_dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!staging_dir || ::fstat(staging_dir.get(), &st) != 0) {
    return report_.refuse("无法打开更新暂存目录：" + std::string(std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return report_.refuse("更新暂存目录不属于请求者");
  Fd log(::openat(staging_dir.get(), "install.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0644));
  if (log && ::fstat(log.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      (st.st_uid == uid || (st.st_uid == 0 && st.st_size == 0 && ::fchown(log.get(), uid, user_.gid) == 0))) {
    report_.open_log(log.get());
  }
  report_.line("Quorvelin updater checking the package as root");
  if (!stale.brought_back.empty()) {
    report_.line("Quorvelin updater put back the whole tree an earlier run left in " + stale.brought_back.string());
  }
  if (stale.cleared > 0) {
    report_.line("Quorvelin updater cleared " + std::to_string(stale.cleared) + " copies left by earlier runs");
  }
  const auto installed_version = bundle_version(tree_);
  if (!installed_version) return report_.refuse("未找到当前应用安装目录");

  // The user's files are read once, the package as it is copied; from then on
  // only the root-owned copy counts.
  std::string why;
  off_t package_size = 0;
  Fd package = open_owned(staging_dir.get(), kStagedPackage, uid, kLargestPackage, package_size, why);
  if (!package) return report_.refuse(why);
  auto signature = read_owned(staging_dir.get(), kStagedSignature, uid, kLargestSignatureBytes, why);
  if (!signature) return report_.refuse("更新包签名无效");
  std::string work_template = stage_template(tree_);
  if (!::mkdtemp(work_template.data())) {
    return report_.refuse("创建更新临时目录失败：" + std::string(std::strerror(errno)));
  }
  work_ = work_template;
  if (auto refused = exchange_refusal(work_)) {
    return report_.refuse(refused->text, refused->where_installed ? kInstallerRefusedWhereInstalled : 1);
  }
  if (auto failed = copy_package(package.get(), package_size, *signature)) return report_.refuse(*failed);
  package = Fd();

  const fs::path unpacked = work_ / "package";
  if (!fs::create_directory(unpacked, error)) return report_.refuse("创建解包目录失败：" + error.message());
  Fd copy(::open((work_ / kStagedPackage).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!copy) return report_.refuse("保存更新包失败：" + std::string(std::strerror(errno)));
  if (auto failed = unpack_zip(copy.get(), unpacked)) return report_.refuse(*failed);
  copy = Fd();
  const auto bundle = find_app_bundle(unpacked);
  if (!bundle) return report_.refuse("更新包内未找到 Quorvelin.app");
  const auto version = bundle_version(*bundle);
  if (!version) return report_.refuse("更新包签名身份与 Quorvelin 正式发行者不匹配");
  if (auto refused = verify_update_bundle(*bundle, *version, BundleLayout::kInstalled)) return report_.refuse(*refused);
  if (compare_versions(*version, *installed_version) != std::strong_ordering::greater) {
    return report_.refuse("更新包版本 " + *version + " 不高于已安装的版本 " + *installed_version);
  }
  if (!seal_tree(*bundle)) return report_.refuse("更新包内含有不支持的文件");
  // The new tree is on the disk before it is exchanged in.
  if (auto failed = flush_tree(*bundle)) return report_.refuse(*failed);

  report_.line("Quorvelin updater waiting for application exit");
  if (!report_.tell_ready()) return report_.refuse("应用已不再等待安装");
  if (!wait_exit(pidfd_.get(), app_pid_, kAppExitBound)) {
    report_.line("Quorvelin updater gave up: the application did not exit");
    return 1;
  }
  return install_guarded(*bundle, *version);
}

int Installer::install_guarded(const fs::path &bundle, const std::string &version) {
  int progress[2];
  if (::pipe2(progress, O_CLOEXEC) != 0) return install(bundle, version, -1);
  const pid_t worker = ::fork();
  if (worker < 0) {
    ::close(progress[0]);
    ::close(progress[1]);
    return install(bundle, version, -1);
  }
  if (worker == 0) {
    ::close(progress[0]);
    const int status = install(bundle, version, progress[1]);
    std::error_code ignored;
    if (!work_.empty() && !keep_copy_) fs::remove_all(work_, ignored);
    ::_exit(status);  // the lock and the rest are the guarding process's
  }
  ::close(progress[1]);
  stop_at_ = nullptr;  // a test stops the swap, not what finishes it
  int status = 0;
  while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {
  }
  bool app_started = false;
  char reached = 0;
  while (read_some(progress[0], &reached, 1) == 1) app_started = true;
  ::close(progress[0]);
  if (WIFEXITED(status)) {
    work_.clear();  // the swap cleared or kept it
    return WEXITSTATUS(status);
  }
  report_.line("Quorvelin updater: the installation was interrupted (" +
               std::string(WIFSIGNALED(status) ? ::strsignal(WTERMSIG(status)) : "ended") + ")");
  return recover(version, app_started);
}

int Installer::install(const fs::path &bundle, const std::string &version, int progress) {
  // Nothing of ours changed the tree while we waited (the run's lock), but an
  // administrator may have.
  const auto installed_version = bundle_version(tree_);
  if (!installed_version || compare_versions(version, *installed_version) != std::strong_ordering::greater) {
    report_.refuse("已安装的版本不再低于更新包");
    relaunch("the installed version");
    return 1;
  }
  // One exchange of the two names: the application directory is at every
  // instant the old tree or the new one, never missing.
  const fs::path candidate = work_ / kIncomingTree;
  stop_point("swap");
  const SwapOutcome swapped = ::rename(bundle.c_str(), candidate.c_str()) == 0
                                  ? swap_in(candidate, tree_)
                                  : SwapOutcome{Swapped::kFailed, std::strerror(errno)};
  if (swapped.how == Swapped::kFailed) {
    report_.line("Quorvelin updater could not swap the new bundle in: " + swapped.failure);
    relaunch("the previous version");
    return 1;
  }
  backup_ = candidate;
  if (swapped.how == Swapped::kNotFlushed) keep_unflushed(candidate, swapped.failure);
  stop_point("swapped");
  if (::rename(candidate.c_str(), (work_ / kPreviousTree).c_str()) == 0) backup_ = work_ / kPreviousTree;
  return finish_install(progress);
}

int Installer::finish_install(int progress) {
  if (daemon_differs()) {
    report_.line("Quorvelin updater installing the new helper daemon and engine");
    if (!run_daemon_installer()) {
      report_.line("Quorvelin updater: the helper daemon's installer failed");
      return restore();
    }
  }
  stop_point("relaunch");
  if (!relaunch("the new version")) return restore();
  if (progress >= 0) (void)!::write(progress, "s", 1);
  report_.line("Quorvelin updater replaced bundle and relaunched");
  return 0;
}

int Installer::recover(const std::string &version, bool app_started) {
  // The run may have been killed between an exchange and its flush.
  flush_exchange(work_ / kPreviousTree);
  if (!tree_whole()) {
    report_.line("Quorvelin updater: the installed bundle is not whole; what the run left is kept in " +
                 work_.string());
    work_.clear();
    return 1;
  }
  if (app_started) {
    report_.line("Quorvelin updater replaced bundle and relaunched");
    return 0;
  }
  if (bundle_version(tree_) != version) {
    // Killed before the exchange, or once the previous tree was back: that
    // tree stays, with its own daemon, and starts again.
    if (daemon_differs() && !run_daemon_installer()) report_.line("Quorvelin updater could not restore the helper daemon");
    relaunch("the previous version");
    return 1;
  }
  for (const char *name : {kPreviousTree, kIncomingTree}) {
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(work_ / name, ignored))) backup_ = work_ / name;
  }
  return finish_install(-1);
}

bool Installer::daemon_differs() const {
  if (root_.empty() && tree_ != kInstalledPrefix) return false;
  const fs::path installed = root_ + "/usr/libexec/quorvelin";  // where the daemon's installer puts it
  if (!fs::exists(installed / "quorvelin-helper")) return false;  // the application installs it when needed
  return !same_file_content(tree_ / "libexec/quorvelin-helper", installed / "quorvelin-helper") ||
         !same_file_content(tree_ / "libexec/libquorcore.so.1", installed / "libquorcore.so.1");
}

bool Installer::run_daemon_installer() const {
  std::vector<std::string> args = {(tree_ / "libexec/quorvelin-helper-install").string()};
  if (!root_.empty()) args.insert(args.end(), {"--root", root_});
  return run_as_root(args, kDaemonInstallBound, [this] { stop_point("daemon"); }) == 0;
}

bool Installer::relaunch(const char *which) {
  if (const std::string failed = start_as_user(tree_ / "quorvelin", user_, session_); !failed.empty()) {
    report_.line(std::string("Quorvelin updater could not start ") + which + ": " + failed);
    return false;
  }
  return true;
}

int Installer::restore() {
  // Whatever cannot be put back stays where it is (with the backup) for the administrator.
  if (backup_.empty()) {
    report_.line("Quorvelin updater could not restore the previous bundle: nothing was moved aside");
    work_.clear();
    return 1;
  }
  if (!bring_back(backup_)) {
    work_.clear();
    return 1;
  }
  report_.line("Quorvelin updater restored the previous bundle");
  relaunch("the previous version");
  return 1;
}

}  // namespace

int run_root_installer(int argc, char **argv, const std::string &public_key_hex, const char *stop_at) {
  detach_from_terminal();
  ::signal(SIGPIPE, SIG_IGN);
  ::umask(022);
  Installer installer(public_key_hex, stop_at);
  return installer.run(argc, argv);
}

}  // namespace qv::app::updates
