/*
 * Runs a fake helper daemon on a Unix socket in a fresh /tmp directory, plus scratch directories
 * and a shell-script pkexec for tests. An accept thread starts one serving thread per connection.
 * Each serving thread decodes frames, records each request under mutex_, wakes wait_for through
 * changed_, and then answers through the script or leaves the request for answer(). The destructor
 * sets stopping_, shuts every socket down so blocked threads return, joins them and removes the
 * directory.
 */
#include "app/native/helper_client/tests/test_daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "helper/protocol/constants.h"
#include "helper/protocol/frame.h"

namespace qv::native::testing {

namespace {

// mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700; chmod widens it
// to 0755 so another user can reach the socket inside.
std::string make_directory() {
  char pattern[] = "/tmp/qv-channel-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  ::chmod(pattern, 0755);
  return pattern;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
    // would end the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TestDaemon::TestDaemon(Script script, uid_t uid) : script_(std::move(script)) {
  directory_ = make_directory();
  socket_path_ = directory_ + "/helper.sock";
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind failed");
  }
  ::chmod(socket_path_.c_str(), 0666);
  // With a non-zero uid the parent starts no accept thread, so connections wait unaccepted in the
  // backlog of 16; the socket was already made connectable by anyone (0666).
  if (uid != 0) {
    // The peer credentials of accepted connections are those of listen():
    // a child that dropped to `uid` first makes the daemon that user.
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    child_ = ::fork();
    if (child_ == 0) {
      // The group is set before the user, because after the uid is dropped setresgid is no longer
      // permitted; exit codes 2 and 3 tell which step failed.
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      if (::listen(listen_fd_, 16) != 0) ::_exit(3);
      [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char byte;
    // Blocks until the child has listened, so a client that connects right after construction
    // finds a listening socket; if the child exits first, the read returns at end of file.
    [[maybe_unused]] ssize_t n = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    return;
  }
  ::listen(listen_fd_, 16);
  threads_.emplace_back([this] { accept_loop(); });
}

TestDaemon::~TestDaemon() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // shutdown, not close, makes recv in the serving threads return 0, while the descriptors stay
    // valid until those threads are joined.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  for (auto& thread : threads_) thread.join();
  for (int fd : connections_) ::close(fd);
  ::close(listen_fd_);
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void TestDaemon::accept_loop() {
  while (true) {
    pollfd ready{listen_fd_, POLLIN, 0};
    // The 100 ms timeout bounds how long the loop takes to notice stopping_.
    int n = ::poll(&ready, 1, 100);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (n <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestDaemon::serve(int fd) {
  helper::FrameDecoder decoder(helper::kMaxMessageBytes);
  std::vector<uint8_t> buffer(64 * 1024);
  while (true) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::span<const uint8_t> input(buffer.data(), static_cast<std::size_t>(n));
    while (!input.empty()) {
      std::size_t used = 0;
      // feed reports in `used` how many bytes it took, and the rest is fed again, so one recv that
      // holds two frames yields two requests.
      auto event = decoder.feed(input, used);
      input = input.subspan(used);
      if (event != helper::FrameDecoder::Event::Frame) break;
      const uint64_t id = decoder.id();
      // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing
      // out of the thread.
      auto request = nlohmann::json::parse(decoder.body(), nullptr, false);
      {
        // The request is recorded before the script runs, so a held request is already visible to
        // requests() and wait_for.
        std::lock_guard lock(mutex_);
        requests_.emplace_back(id, request);
        answer_fd_ = fd;
      }
      changed_.notify_all();
      // With no script, every request gets reply({}) at once; a script that returns nullopt leaves
      // the request for answer().
      std::optional<std::string> body = script_ ? script_(request, id) : std::optional<std::string>(reply({}));
      if (body) write_all(fd, helper::encode_frame(id, *body));
    }
  }
}

std::vector<std::pair<uint64_t, nlohmann::json>> TestDaemon::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> TestDaemon::actions() {
  std::vector<std::string> out;
  for (auto& [id, request] : requests()) out.push_back(request.value("action", ""));
  return out;
}

// The predicate recounts all requests on each wake-up; a false result means the bound passed with
// fewer than `count` matches.
bool TestDaemon::wait_for(const std::string& action, std::size_t count, std::chrono::seconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] {
    std::size_t seen = 0;
    for (auto& [id, request] : requests_) seen += request.value("action", "") == action;
    return seen >= count;
  });
}

void TestDaemon::answer(uint64_t id, const std::string& body) {
  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = answer_fd_;
  }
  write_all(fd, helper::encode_frame(id, body));
}

std::string TestDaemon::reply(nlohmann::json fields) {
  nlohmann::json body = {{"ok", true},           {"status", "stopped"},  {"connected", false},
                         {"connecting", false},  {"helperProtocol", 1}, {"helperBuild", 206},
                         {"networkClean", true}, {"egressOk", false},    {"egressMessage", "stopped"}};
  // Given fields replace defaults or add keys: reply({{"status","connected"}}) yields the default
  // object with status "connected".
  for (auto& [key, value] : fields.items()) body[key] = value;
  return body.dump();
}

Scratch::Scratch() { path_ = make_directory(); }

Scratch::~Scratch() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void Scratch::write(const std::string& name, const std::string& text, unsigned mode) const {
  const std::string target = file(name);
  std::ofstream(target, std::ios::trunc) << text;
  ::chmod(target.c_str(), mode);
}

// Paths are single-quoted into the script, so they must contain no quote; pkexec.code is read on
// each run, so a test can change it between runs.
std::string write_stand_in_pkexec(const Scratch& scratch) {
  scratch.write("pkexec",
                "#!/bin/sh\n"
                "echo \"$@\" >> '" + scratch.file("pkexec.log") + "'\n"
                "code=$(cat '" + scratch.file("pkexec.code") + "')\n"
                "[ \"$code\" = 0 ] && : > '" + scratch.file("installed") + "'\n"
                "exit \"$code\"\n",
                0755);
  scratch.write("pkexec.code", "0");
  return scratch.file("pkexec");
}

}  // namespace qv::native::testing
