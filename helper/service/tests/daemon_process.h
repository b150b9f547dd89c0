#pragma once
// Test helpers for running the helper daemon and its clients as real processes:
// a scratch directory the test user can read, child processes with pipes, and
// a line-driven client run as another user through setpriv.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::helper::testing {

// A directory under /tmp, mode 0755, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text, unsigned mode = 0644) const;
  // Copies an executable in with mode 0755 and returns its path.
  std::string install_executable(const std::string& from, const std::string& name) const;

 private:
  std::string path_;
};

struct ChildOptions {
  std::map<std::string, std::string> environment;  // added to the test's own
  bool pipes = false;                               // stdin/stdout to the test
};

// A started process; killed (SIGKILL) and reaped on destruction if still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Writes one line and reads one line back (empty on end of stream or after
  // `bound`).
  std::string ask(const std::string& line, std::chrono::seconds bound = std::chrono::seconds(60));
  // Exit status (or 128 + signal), waiting at most `bound`; nullopt if still running.
  std::optional<int> wait(std::chrono::seconds bound);
  void signal(int number);
  void close_input();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

// Waits until `path` exists (bounded); true when it does.
bool wait_for_path(const std::string& path, std::chrono::seconds bound = std::chrono::seconds(30));

// Waits until a Unix stream socket at `path` accepts connections (bounded).
bool wait_for_listener(const std::string& path, std::chrono::seconds bound = std::chrono::seconds(30));

// argv prefix that runs a program as `uid` (group the same) with no other groups.
std::vector<std::string> as_user(uint32_t uid);

// A local user made with useradd for one test (home `home`, created and owned
// by the user), removed again with userdel. uid() is 0 when useradd failed.
class LocalUser {
 public:
  LocalUser(const std::string& name, const std::string& home);
  ~LocalUser();
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& home() const { return home_; }
  // Creates `relative` (and its parents) under the home as the user's directories.
  std::string make_directories(const std::string& relative) const;

 private:
  std::string name_, home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace qv::helper::testing
