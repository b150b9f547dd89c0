/*
 * Gives GUI tests one process-wide desktop session: an Xvfb X server, a private session
 * dbus-daemon and a throwaway HOME, exported through the environment so that applications started
 * afterwards use them. The constructor starts Xvfb first and reads its display number from a pipe,
 * then starts the bus and reads its address the same way; the destructor stops the bus, then Xvfb,
 * and deletes the home directory.
 */
#include "gui_session.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace qv::shell::testing {

std::string read_line(int fd, int timeout_ms) {
  std::string line;
  const int step = 50;
  // Only idle polls advance waited, so the time-out bounds silence rather than total time; on
  // time-out or end of file the partial line is returned.
  for (int waited = 0; waited < timeout_ms;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, step);
    if (r <= 0) {
      waited += step;
      continue;
    }
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

namespace {

pid_t spawn(const std::vector<std::string> &args, int stdout_fd) {
  pid_t pid = fork();
  // In the child, exit status 127 marks an exec failure, since no exception or return can reach
  // the parent from here.
  if (pid == 0) {
    if (stdout_fd >= 0) dup2(stdout_fd, 1);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Up to 100 checks 20 ms apart give the process about two seconds to end after SIGTERM before it
  // is killed.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

std::string GuiSession::artifact_dir() {
  std::string dir = std::string(QV_SHELL_ARTIFACT_DIR);
  std::filesystem::create_directories(dir);
  return dir;
}

GuiSession &GuiSession::get() {
  static GuiSession session;
  return session;
}

GuiSession::GuiSession() {
  char home_template[] = "/tmp/qv-shell-home-XXXXXX";
  if (!mkdtemp(home_template)) throw std::runtime_error("mkdtemp");
  home_ = home_template;

  int display_pipe[2];
  if (pipe(display_pipe) != 0) throw std::runtime_error("pipe");
  xvfb_pid_ = spawn({"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-screen", "0", "1280x1024x24",
                     "-nolisten", "tcp", "-noreset"},
                    -1);
  // The parent closes its write end so that read_line sees end of file if Xvfb exits without
  // writing.
  close(display_pipe[1]);
  std::string number = read_line(display_pipe[0], 30000);
  close(display_pipe[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;

  int bus_pipe[2];
  if (pipe(bus_pipe) != 0) throw std::runtime_error("pipe");
  bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, bus_pipe[1]);
  close(bus_pipe[1]);
  bus_address_ = read_line(bus_pipe[0], 30000);
  close(bus_pipe[0]);
  if (bus_address_.empty()) throw std::runtime_error("dbus-daemon did not start");

  setenv("DISPLAY", display_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  // Xvfb has no GPU: WebKit's DMA-BUF renderer would paint nothing there.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
}

GuiSession::~GuiSession() {
  stop(bus_pid_);
  stop(xvfb_pid_);
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

}  // namespace qv::shell::testing
