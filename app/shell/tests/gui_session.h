// A private desktop session for tests of the real window: an Xvfb display and
// a session bus of our own, started once per test binary and torn down at its
// end (processes killed by pid, temporary home removed), so tests never touch
// the machine's own display, bus or home.
#pragma once

#include <sys/types.h>

#include <string>

namespace qv::shell::testing {

class GuiSession {
 public:
  // Starts Xvfb and dbus-daemon, exports DISPLAY, DBUS_SESSION_BUS_ADDRESS,
  // HOME and XDG dirs into this process's environment.
  static GuiSession &get();
  ~GuiSession();

  const std::string &display() const { return display_; }
  const std::string &bus_address() const { return bus_address_; }
  const std::string &home() const { return home_; }
  // Directory for screenshots kept after the run.
  static std::string artifact_dir();

 private:
  GuiSession();
  pid_t xvfb_pid_ = -1;
  pid_t bus_pid_ = -1;
  std::string display_;
  std::string bus_address_;
  std::string home_;
};

// Reads one line from `fd` (bounded wait); empty on time-out.
std::string read_line(int fd, int timeout_ms);

}  // namespace qv::shell::testing
