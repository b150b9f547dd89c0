#pragma once
// Shared pieces of the platform layer's tests: temporary directories, `ip -j`
// output read as JSON, child processes that are always reaped, and a private
// D-Bus bus with the resolved stand-in on it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "netns/netns.h"
#include "support/poll.h"

extern char** environ;

namespace qv::helper::platform::testing {

using qc::testing::poll_while_progress;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qv-platform-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// `ip -j <args>` inside the namespace; null when the command fails.
inline nlohmann::json ip_json(const qc::testing::NetNamespace& ns, const std::string& args) {
  std::string output;
  if (ns.run("ip -j " + args + " 2>/dev/null", &output) != 0) return nullptr;
  return nlohmann::json::parse(output, nullptr, false);
}

// A child process killed and reaped when the object goes away.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
               const std::string& output_path) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_storage(extra_env);
    for (char** entry = environ; *entry != nullptr; ++entry) env_storage.emplace_back(*entry);
    std::vector<char*> env;
    for (std::string& entry : env_storage) env.push_back(entry.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int result = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~ChildProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

// Waits up to `limit` for a condition, polling; true when it held. For one
// event, where no count shows the way to it (else poll_while_progress); a
// right result ends the wait at once.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A private dbus-daemon with the resolved stand-in (python3-dbusmock) on it.
class ResolvedStandIn {
 public:
  explicit ResolvedStandIn(const TempDir& dir, const std::string& parameters = "{}")
      : address_("unix:path=" + dir.file("bus")),
        log_(dir.file("resolved.log")),
        bus_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address_}, {}, dir.file("bus.out")) {
    if (!eventually([&] { return access(dir.file("bus").c_str(), F_OK) == 0; })) {
      throw std::runtime_error("private bus did not start");
    }
    mock_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "-t", template_path(), "-l", log_,
                                 "-p", parameters},
        std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, dir.file("mock.out"));
    // The stand-in is ready once it owns its name.
    if (!eventually([&] {
          return qc::testing::run_command("busctl --address=" + address_ +
                                          " status org.freedesktop.resolve1 >/dev/null 2>&1") == 0;
        })) {
      throw std::runtime_error("resolved stand-in did not start: " + read_text(dir.file("mock.out")));
    }
  }
  ~ResolvedStandIn() { mock_.reset(); }

  const std::string& address() const { return address_; }
  // The calls in order, each "Method args" without the time stamp.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(log_));
    std::string line;
    while (std::getline(in, line)) {
      size_t space = line.find(' ');
      if (space != std::string::npos) lines.push_back(line.substr(space + 1));
    }
    return lines;
  }

  static std::string template_path() {
    return std::string(QV_PLATFORM_TEST_DIR) + "/resolved_template.py";
  }

 private:
  std::string address_;
  std::string log_;
  ChildProcess bus_;
  std::unique_ptr<ChildProcess> mock_;
};

}  // namespace qv::helper::platform::testing
