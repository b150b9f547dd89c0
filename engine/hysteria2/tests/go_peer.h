/*
 * Test fixtures for the interop tests. GoPeer spawns the server binary with its stdin and stdout
 * on pipes, and a reader thread queues each stdout line that parses as JSON under a mutex. Tests
 * send text lines and block in wait_event until a matching event is queued. Construction waits for
 * a ready event, which gives the port and certificate pin; without one, the port stays 0. TcpEcho
 * and UdpEcho bind an OS-chosen loopback port and echo from their own threads. Each destructor
 * sets a stop flag, then sends to its own socket to unblock the waiting call before joining.
 */
#pragma once
// Runs the Go test server as a child process: JSON events from its stdout,
// commands to its stdin. Plus loopback TCP and UDP echo targets.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

// Declared here for posix_spawn below, which hands this process's environment to the server.
extern char** environ;

namespace qc::hysteria2::testing {

// A compile-time QV_HY2_SERVER_PATH wins; otherwise the binary lies under QV_BINARY_DIR, or under
// the working directory when that variable is unset.
inline std::string server_binary() {
#ifdef QV_HY2_SERVER_PATH
  return QV_HY2_SERVER_PATH;
#else
  const char* dir = std::getenv("QV_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tests/peers/hysteria2-server/hysteria2-server";
#endif
}

class GoPeer {
 public:
  // With `keep_events` false only the ready event is kept: for tests that
  // measure their own process while the server reports every datagram.
  explicit GoPeer(std::vector<std::string> args, bool keep_events = true) : keep_events_(keep_events) {
    // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto descriptors 0 and 1
    // yields copies without that flag, so only those two survive the exec.
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::string binary = server_binary();
    // argv points into argv_strings, which must stay alive until posix_spawn has run; the list
    // ends with the null pointer exec requires.
    std::vector<std::string> argv_strings{binary};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so server_binary must give a usable path; on failure pid_
    // is -1 and the destructor sends no signal.
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here so that, once the child exits, read on stdout_ returns 0
    // and read_loop ends.
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_ = in_pipe[1];
    stdout_ = out_pipe[0];
    // The reader must run before the wait, since only it queues the ready event.
    reader_ = std::thread([this] { read_loop(); });
    auto ready = wait_event([](const nlohmann::json& e) { return e.value("event", "") == "ready"; },
                            std::chrono::seconds(20));
    if (ready) {
      std::string addr = (*ready)["addr"];
      auto colon = addr.rfind(':');
      port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1)));
      pin_ = ready->value("pin", "");
    }
  }
  // stdin is closed and the child signalled and reaped first, so its stdout closes and the
  // reader's read returns; only then is the thread joined and its descriptor closed.
  ~GoPeer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) close(stdout_);
  }

  bool ready() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  const std::string& pin() const { return pin_; }
  boost::asio::ip::udp::endpoint endpoint() const {
    return {boost::asio::ip::address_v4::loopback(), port_};
  }

  // Sends one newline-terminated line; the count written is not checked.
  void command(const std::string& line) {
    std::string text = line + "\n";
    [[maybe_unused]] auto n = write(stdin_, text.data(), text.size());
  }
  // Sets a switch and waits for the acknowledgement.
  bool set(const std::string& name, const std::string& value) {
    // The acknowledgement is the first queued set event, so one set should be pending at a time. A
    // false ok and a 10 s timeout both return false.
    command("set " + name + " " + value);
    auto ack = wait_event([](const nlohmann::json& e) { return e.value("event", "") == "set"; });
    return ack && ack->value("ok", false);
  }

  // Returns and removes the oldest queued event that matches, waiting up to timeout for more. Each
  // wake-up, spurious ones included, rescans the whole queue.
  std::optional<nlohmann::json> wait_event(std::function<bool(const nlohmann::json&)> match,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (match(*it)) {
          auto event = *it;
          events_.erase(it);
          return event;
        }
      }
      // Once the reader has hit end of file, or the deadline has passed, one last scan returns a
      // match without removing it; otherwise the result is nullopt.
      if (closed_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
          if (match(*it)) return *it;
        }
        return std::nullopt;
      }
    }
  }
  static std::function<bool(const nlohmann::json&)> named(std::string name) {
    return [name](const nlohmann::json& e) { return e.value("event", "") == name; };
  }

 private:
  // Reads in 4 KiB chunks; pending keeps a partial line until its newline arrives, so an event
  // split across reads is parsed whole.
  void read_loop() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(stdout_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        auto line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        // Parsing without exceptions turns non-JSON lines into discarded values, which are
        // skipped.
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded()) continue;
        if (!keep_events_ && event.value("event", "") != "ready") continue;
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        cv_.notify_all();
      }
    }
    // closed_ wakes every waiter, so no wait_event blocks after the child's stdout has closed.
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  bool keep_events_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<nlohmann::json> events_;
  bool closed_ = false;
  std::uint16_t port_ = 0;
  std::string pin_;
};

// TCP echo target on loopback; with a banner it greets each connection first.
class TcpEcho {
 public:
  // Port 0 lets the system pick a free loopback port, read back through port().
  explicit TcpEcho(std::string banner = "")
      : banner_(std::move(banner)),
        acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  // stop_ is set before the poke, so accept_loop drops the poked connection and leaves. sockets_
  // is read only after that thread is joined, and each shutdown ends a worker's blocking read.
  ~TcpEcho() {
    stop_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with a connection of our own.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& socket : sockets_) socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept_loop() {
    while (!stop_) {
      boost::system::error_code ec;
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      acceptor_.accept(*socket, ec);
      if (ec || stop_) break;
      sockets_.push_back(socket);
      // Each worker holds a shared_ptr to its socket and its own copy of the banner.
      workers_.emplace_back([socket, banner = banner_] {
        boost::system::error_code e;
        if (!banner.empty()) boost::asio::write(*socket, boost::asio::buffer(banner), e);
        std::vector<char> buffer(65536);
        for (;;) {
          // Echoes chunks of up to 64 KiB. At end of stream the send side is shut, so the peer
          // sees the end only after all it sent has come back.
          std::size_t n = socket->read_some(boost::asio::buffer(buffer), e);
          if (e || n == 0) break;
          boost::asio::write(*socket, boost::asio::buffer(buffer.data(), n), e);
          if (e) break;
        }
        socket->shutdown(boost::asio::ip::tcp::socket::shutdown_send, e);
      });
    }
  }
  std::string banner_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::atomic<bool> stop_{false};
};

class UdpEcho {
 public:
  UdpEcho() : socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      std::vector<char> buffer(65536);
      for (;;) {
        boost::asio::ip::udp::endpoint from;
        boost::system::error_code ec;
        // An empty datagram gives n = 0 with no error and is echoed back empty.
        std::size_t n = socket_.receive_from(boost::asio::buffer(buffer), from, 0, ec);
        if (ec || stop_) break;
        socket_.send_to(boost::asio::buffer(buffer.data(), n), from, 0, ec);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    boost::asio::ip::udp::socket poke(io_, boost::asio::ip::udp::v4());
    // This one byte wakes receive_from; with stop_ already set, the loop leaves without echoing
    // it.
    poke.send_to(boost::asio::buffer("x", 1), socket_.local_endpoint());
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace qc::hysteria2::testing
