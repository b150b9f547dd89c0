/*
 * Starts the server binary with flags built from Settings and connects it through two
 * close-on-exec pipes: the test holds the child's stdin, and a reader thread consumes its stdout.
 * The reader turns the "ready" line into port_ and public_key_ and stores "event " lines. mutex_
 * and changed_ share that state with the wait methods. The constructor blocks up to ten seconds
 * for the ready line or end of output, so callers should check ready() before using port().
 */
#pragma once
// Starts the REALITY test server as a child process for a test and follows its
// event lines. The child exits when the test closes its standard input (and
// also when the test process dies).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace reality_peer {

class ServerProcess {
 public:
  struct Settings {
    std::string private_key;  // base64url of 32 bytes
    std::string user_id;
    std::vector<std::string> short_ids;
    std::vector<std::string> faults;
    std::string cover_name = "reality.test";  // the name clients ask for
    std::string max_skew;  // empty: the server's default
    std::vector<std::string> resolve;  // "name=127.x.y.z": targets of that name go there
    // False for tests that measure their own process: the lines are read and dropped.
    bool keep_events = true;
  };

  ServerProcess(const std::string& binary, const Settings& settings) : keep_events_(settings.keep_events) {
    // mkstemp only reserves a unique file name; the descriptor is closed at once, and the server
    // writes the CA certificate to that path through --cover-ca.
    char ca_template[] = "/tmp/qv-reality-ca-XXXXXX";
    int ca_fd = ::mkstemp(ca_template);
    if (ca_fd >= 0) ::close(ca_fd);
    ca_path_ = ca_template;
    std::vector<std::string> args = {binary, "--private-key", settings.private_key, "--user-id", settings.user_id,
                                     "--cover-ca", ca_path_, "--cover-name", settings.cover_name};
    for (const auto& id : settings.short_ids) args.insert(args.end(), {"--short-id", id});
    for (const auto& fault : settings.faults) args.insert(args.end(), {"--fault", fault});
    for (const auto& entry : settings.resolve) args.insert(args.end(), {"--resolve", entry});
    if (!settings.max_skew.empty()) args.insert(args.end(), {"--max-skew", settings.max_skew});
    int in[2], out[2];
    // If a pipe cannot be made, the constructor returns with no child, and ready() stays false.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // In the child, dup2 copies do not carry FD_CLOEXEC, so only stdin and stdout survive execv.
    // Status 127 marks a failed exec.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait also ends when the child's output closes, so a child that dies during startup does
    // not hold the test for the full ten seconds.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return port_ != 0 || ended_; });
  }

  ~ServerProcess() {
    // Closing stdin tells the child to exit.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      // Polls up to 100 times at 10 ms (about one second) before falling back to SIGKILL.
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    // Joined only after the child is gone, when its stdout pipe has closed and read returns 0.
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) ::close(stdout_);
    ::unlink(ca_path_.c_str());
  }

  bool ready() const { return port_ != 0; }
  unsigned short port() const { return port_; }
  const std::string& public_key() const { return public_key_; }
  const std::string& ca_path() const { return ca_path_; }

  // Waits up to `limit` for an event line starting with `prefix`; returns it or "".
  std::string wait_event(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (e.rfind(prefix, 0) == 0) {
          found = e;
          return true;
        }
      return ended_;
    });
    return found;
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  // Waits up to `limit` until more than `seen` event lines start with `prefix`.
  bool wait_events_beyond(const std::string& prefix, std::size_t seen, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& e : events_) n += e.rfind(prefix, 0) == 0;
      return n > seen;
    });
  }

  std::size_t count_events(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  // Partial reads are accumulated and split on '\n'; a final piece with no newline is dropped at
  // end of output.
  void read_lines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        std::lock_guard<std::mutex> lock(mutex_);
        if (line.rfind("ready ", 0) == 0) {
          // Whitespace-separated key=value fields: "ready port=4433 public_key=K" sets port_ to
          // 4433. Other keys such as cover_port are ignored.
          std::istringstream in(line.substr(6));
          std::string field;
          while (in >> field) {
            auto eq = field.find('=');
            std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "port") port_ = static_cast<unsigned short>(std::stoi(value));
            if (key == "public_key") public_key_ = value;
          }
        } else if (keep_events_ && line.rfind("event ", 0) == 0) {
          events_.push_back(line.substr(6));
        }
        // Waiters are woken after every line, and each re-checks its own predicate.
        changed_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  bool keep_events_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string ca_path_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  unsigned short port_ = 0;
  std::string public_key_;
  bool ended_ = false;
};

}  // namespace reality_peer
