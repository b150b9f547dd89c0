#pragma once
// The administrator's side of a stand-in pkexec, for tests of the daemon's
// installation. The stand-in, run by the user's application where pkexec
// would run, hands its arguments to this agent over a Unix socket and exits
// with the status the agent answers, the way pkexec exits: 126 when the
// prompt is dismissed, 127 when authorisation is refused, else the program's
// own status. Granting runs the test's callback (as root); a callback that
// also returns a line has the stand-in print it (a program that reports on its
// standard output while it goes on running, as the update installer does).

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "helper/service/tests/daemon_process.h"

namespace qv::app::road {

// Where the product's installer ships, as the application names it to pkexec,
// and where it puts the daemon.
inline constexpr const char* kInstallerPath = "/opt/quorvelin/libexec/quorvelin-helper-install";
inline constexpr const char* kInstalledHelper = "/usr/libexec/quorvelin/quorvelin-helper";

// What the package puts in place below `root` for the installer to take: the
// daemon, its engine and its units, root-owned and writable only by root (the
// installer refuses anything else, so modes are set whatever the umask).
inline void stage_package(const std::string& root, const std::string& helper, const std::string& engine,
                          const std::string& dist_dir) {
  namespace fs = std::filesystem;
  const std::string prefix = root + "/opt/quorvelin";
  for (const std::string& directory : {root, root + "/opt", prefix, prefix + "/libexec", prefix + "/systemd"}) {
    ::mkdir(directory.c_str(), 0755);
    ::chmod(directory.c_str(), 0755);
  }
  const auto put = [](const std::string& from, const std::string& to, unsigned mode) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), mode);
  };
  put(helper, prefix + "/libexec/quorvelin-helper", 0755);
  put(engine, prefix + "/libexec/libquorcore.so.1", 0644);
  for (const char* unit : {"quorvelin-helper.socket", "quorvelin-helper.service"}) {
    put(dist_dir + "/" + unit, prefix + "/systemd/" + unit, 0644);
  }
}

// `argv` run in a private mount namespace where `root`'s /usr/libexec stands at
// /usr/libexec, as after an install below "/": the installed helper loads its
// engine from /usr/libexec/quorvelin by that absolute path. Nothing outside
// the namespace sees the change.
inline std::vector<std::string> in_installed_layout(const std::string& root, const std::vector<std::string>& argv) {
  std::vector<std::string> wrapped = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                      "mount --bind \"$0/usr/libexec\" /usr/libexec && exec \"$@\"", root};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// The real installer, run as root below `root` as the administrator's grant
// would run it below "/"; its exit status (1 when it did not end in time).
inline int run_real_installer(const std::string& root, const std::string& dist_dir) {
  qv::helper::testing::Child installer({"/bin/sh", dist_dir + "/quorvelin-helper-install", "--root", root});
  const auto status = installer.wait(std::chrono::seconds(120));
  return status ? *status : 1;
}

class AuthorizationAgent {
 public:
  enum class Answer { Dismiss, Refuse, Grant };
  using Grant = std::function<int(const std::vector<std::string>& argv)>;
  using GrantSaying = std::function<std::pair<int, std::string>(const std::vector<std::string>& argv)>;

  AuthorizationAgent(const qv::helper::testing::ScratchDir& dir, Grant grant)
      : AuthorizationAgent(dir, GrantSaying([grant = std::move(grant)](const std::vector<std::string>& argv) {
          return std::pair<int, std::string>(grant(argv), "");
        })) {}

  AuthorizationAgent(const qv::helper::testing::ScratchDir& dir, GrantSaying grant) : grant_(std::move(grant)) {
    const std::string socket_path = dir.file("agent.sock");
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socket_path.c_str(), 0666) != 0 || ::listen(listen_fd_, 4) != 0) {
      throw std::runtime_error("authorisation agent cannot listen");
    }
    pkexec_ = dir.file("pkexec");
    dir.write("pkexec",
              "#!/usr/bin/python3\n"
              "# pkexec stand-in: the test's authorisation agent answers for the administrator.\n"
              "import socket, sys\n"
              "agent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
              "agent.connect('" + socket_path + "')\n"
              "agent.sendall('\\0'.join(sys.argv[1:]).encode() + b'\\n')\n"
              "answer = agent.makefile(encoding='utf-8').readline().strip()\n"
              "status, _, said = answer.partition(' ')\n"
              "if said:\n"
              "    print(said, flush=True)\n"
              "sys.exit(int(status) if status.isdigit() else 127)\n",
              0755);
    thread_ = std::thread([this] { serve(); });
  }

  ~AuthorizationAgent() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  const std::string& pkexec() const { return pkexec_; }
  void answer_with(Answer answer) { answer_ = answer; }
  // While held, the prompt stays open: the stand-in waits for the answer.
  void hold(bool held) { held_ = held; }
  // Every argument list the stand-in was run with.
  std::vector<std::vector<std::string>> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listen_fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval bound{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      std::string text;
      char chunk[4096];
      while (text.find('\n') == std::string::npos && text.size() < 65536) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
      }
      text = text.substr(0, text.find('\n'));
      std::vector<std::string> argv;
      for (size_t from = 0;;) {
        const size_t nul = text.find('\0', from);
        argv.push_back(text.substr(from, nul == std::string::npos ? std::string::npos : nul - from));
        if (nul == std::string::npos) break;
        from = nul + 1;
      }
      {
        std::lock_guard lock(mutex_);
        asked_.push_back(argv);
      }
      while (held_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      int status = 127;
      std::string said;
      switch (answer_.load()) {
        case Answer::Dismiss: status = 126; break;
        case Answer::Refuse: status = 127; break;
        case Answer::Grant:
          try {
            std::tie(status, said) = grant_(argv);
          } catch (const std::exception&) {
            status = 1;  // the program failed, as the installer's own failure would
          }
          break;
      }
      const std::string reply = std::to_string(status) + (said.empty() ? "" : " " + said) + "\n";
      (void)!::write(fd, reply.data(), reply.size());
      ::close(fd);
    }
  }

  GrantSaying grant_;
  std::string pkexec_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<Answer> answer_{Answer::Dismiss};
  std::mutex mutex_;
  std::vector<std::vector<std::string>> asked_;
  std::thread thread_;
};

}  // namespace qv::app::road
