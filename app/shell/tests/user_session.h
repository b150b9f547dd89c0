// A desktop session of a throw-away user, for tests of the real `quorvelin`
// executable: the user (made with useradd, home in a temporary directory), and
// as that user an Xvfb display, a session bus and an unlocked gnome-keyring.
// Processes run as the user with a clean environment pointing at them. All of
// it is stopped (by pid) and removed when the session goes away.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace qv::shell::testing {

class UserSession {
 public:
  UserSession();
  ~UserSession();
  UserSession(const UserSession &) = delete;
  UserSession &operator=(const UserSession &) = delete;

  // Starts `args` as the user; stdout/stderr go to `log_path` (appended) when given.
  pid_t spawn(const std::vector<std::string> &args, const std::string &log_path = "") const;
  // Runs `args` as the user and waits (bounded); returns the exit status, output in `out`.
  int run(const std::vector<std::string> &args, std::string *out = nullptr, int timeout_ms = 120000) const;
  // Waits for `pid` to end (bounded); returns its exit status, or -1 on time-out.
  static int wait_exit(pid_t pid, int timeout_ms);
  static void stop(pid_t pid);

  const std::string &home() const { return home_; }
  const std::string &display() const { return display_; }
  std::string support_dir() const { return home_ + "/.local/share/HalvoMac"; }
  uid_t uid() const { return uid_; }
  // Writes a file owned by the user (parents created).
  void write_user_file(const std::string &path, const std::string &bytes) const;
  // A root-owned copy of the program `from` that the user can run: the build
  // tree may sit below a folder only root can enter. Returns the copy's path.
  std::string stage_executable(const std::string &from) const;

 private:
  std::vector<std::string> environment() const;
  std::string name_;
  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string display_;
  std::string bus_;
  std::vector<pid_t> daemons_;
};

std::string read_text(const std::string &path);

}  // namespace qv::shell::testing
