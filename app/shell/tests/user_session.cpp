#include "user_session.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "gui_session.h"
#include "support/leftovers.h"

namespace qv::shell::testing {

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

int system_quiet(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

UserSession::UserSession() {
  // Named after this process, so what a killed test leaves is known as its
  // own and removed (support/leftovers.h).
  qv::testing::remove_leftovers_when_this_process_ends();
  static std::atomic<int> made{0};
  name_ = "qvshell" + std::to_string(getpid()) + "x" + std::to_string(made++);
  char tmpl[] = "/tmp/qv-shell-user-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  home_ = std::string(tmpl) + "/home";
  // Other tests may hold the password file's lock for a moment: retry, bounded.
  bool added = false;
  for (int attempt = 0; attempt < 40 && !added; ++attempt) {
    added = system_quiet("useradd -M -d " + home_ + " -s /usr/sbin/nologin " + name_) == 0;
    if (!added) usleep(250000);
  }
  if (!added) throw std::runtime_error("useradd failed");
  passwd *entry = getpwnam(name_.c_str());
  if (!entry) throw std::runtime_error("no passwd entry");
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  std::filesystem::create_directories(home_ + "/run");
  system_quiet("chown -R " + std::to_string(uid_) + ":" + std::to_string(gid_) + " " + std::string(tmpl));
  chmod(tmpl, 0755);
  chmod((home_ + "/run").c_str(), 0700);

  // Display: the X server takes a free number itself (-displayfd) and names
  // it once it listens, so it never loses a race for another server's number.
  // -noreset: without it the server starts over whenever its last client
  // leaves, and a client that connects meanwhile (the application, right
  // after a probe) is refused: "cannot open display". -ardelay: the longest
  // hold before the server repeats a key (65 s, its limit): on a loaded
  // machine xdotool's release of a key can come late, and the server would
  // type the key again.
  int display_pipe[2];
  if (pipe(display_pipe) != 0) throw std::runtime_error("pipe");
  pid_t xvfb = fork();
  if (xvfb == 0) {
    close(display_pipe[0]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    setgroups(0, nullptr);
    if (setgid(gid_) != 0 || setuid(uid_) != 0) _exit(126);
    const std::string fd = std::to_string(display_pipe[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-ac",
           "-noreset", "-ardelay", "65535", nullptr);
    _exit(127);
  }
  close(display_pipe[1]);
  daemons_.push_back(xvfb);
  const std::string number = read_line(display_pipe[0], 120000);
  close(display_pipe[0]);
  if (!number.empty()) display_ = ":" + number;
  if (display_.empty()) {
    stop(xvfb);
    throw std::runtime_error("no display of our own could be started");
  }

  bus_ = "unix:path=" + home_ + "/run/bus";
  daemons_.push_back(spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_}));
  for (int i = 0; i < 600 && !std::filesystem::exists(home_ + "/run/bus"); ++i) usleep(50000);

  // gnome-keyring, unlocked with a password on its standard input.
  int in[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe");
  pid_t keyring = fork();
  if (keyring == 0) {
    close(in[1]);
    dup2(in[0], 0);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    setgroups(0, nullptr);
    if (setgid(gid_) != 0 || setuid(uid_) != 0) _exit(126);
    auto env = environment();
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char *argv[] = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock", nullptr};
    execve(argv[0], const_cast<char **>(argv), envp.data());
    _exit(127);
  }
  close(in[0]);
  (void)!write(in[1], "test-password", 13);
  close(in[1]);
  daemons_.push_back(keyring);
  // Ready once the unlocked login collection answers as the default; two
  // minutes at most, after which the tests that need it fail on their own.
  // Asking for the Secret Service before our daemon owns its name would make
  // the bus start a second, locked daemon of its own: wait for the name first
  // (asking whether a name has an owner starts nothing).
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
         "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"},
        &out, 10000);
    if (out.find("(true,)") != std::string::npos) break;
    usleep(50000);
  }
  while (std::chrono::steady_clock::now() < deadline) {
    run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.ReadAlias", "default"},
        &out, 10000);
    if (out.find("collection/login") != std::string::npos) break;
    usleep(100000);
  }
}

UserSession::~UserSession() {
  for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) stop(*it);
  for (int attempt = 0; attempt < 40 && system_quiet("userdel " + name_) != 0; ++attempt) usleep(250000);
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(home_).parent_path(), ignored);
}

std::vector<std::string> UserSession::environment() const {
  return {"HOME=" + home_,
          "USER=" + name_,
          "LOGNAME=" + name_,
          "PATH=/usr/local/bin:/usr/bin:/bin",
          "DISPLAY=" + display_,
          "DBUS_SESSION_BUS_ADDRESS=" + bus_,
          "XDG_RUNTIME_DIR=" + home_ + "/run",
          "GDK_BACKEND=x11",
          "NO_AT_BRIDGE=1",
          "LANG=C.UTF-8",
          // Xvfb has no GPU: WebKit's DMA-BUF renderer would paint nothing there.
          "WEBKIT_DISABLE_DMABUF_RENDERER=1"};
}

pid_t UserSession::spawn(const std::vector<std::string> &args, const std::string &log_path) const {
  auto env = environment();
  pid_t pid = fork();
  if (pid == 0) {
    int out = log_path.empty() ? open("/dev/null", O_WRONLY) : open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    dup2(out, 1);
    dup2(out, 2);
    setsid();
    setgroups(0, nullptr);
    if (setgid(gid_) != 0 || setuid(uid_) != 0) _exit(126);
    if (chdir(home_.c_str()) != 0) _exit(126);
    std::vector<char *> argv, envp;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int UserSession::run(const std::vector<std::string> &args, std::string *out, int timeout_ms) const {
  char path[] = "/tmp/qv-shell-run-XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) {
    fchmod(fd, 0666);
    close(fd);
  }
  pid_t pid = spawn(args, path);
  int status = wait_exit(pid, timeout_ms);
  if (status == -1) stop(pid);
  if (out) *out = read_text(path);
  unlink(path);
  return status;
}

int UserSession::wait_exit(pid_t pid, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(20000);
  }
  return -1;
}

void UserSession::stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (wait_exit(pid, 10000) == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

void UserSession::write_user_file(const std::string &path, const std::string &bytes) const {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  for (std::filesystem::path p = path; p.string().size() > home_.size(); p = p.parent_path()) {
    if (chown(p.c_str(), uid_, gid_) != 0) break;
  }
}

std::string UserSession::stage_executable(const std::string &from) const {
  const std::filesystem::path bin = std::filesystem::path(home_).parent_path() / "bin";
  std::filesystem::create_directories(bin);
  chmod(bin.c_str(), 0755);
  const std::filesystem::path to = bin / std::filesystem::path(from).filename();
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  chmod(to.c_str(), 0755);
  return to.string();
}

}  // namespace qv::shell::testing
