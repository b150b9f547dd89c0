/*
 * Implements the test helpers: a scratch directory, forked children with optional pipes, bounded
 * polling waits for a path or a listening socket, a setpriv argv prefix, and a throwaway local
 * user. Child keeps the pid, its ends of the two pipes and a line buffer. ask writes to the
 * child's stdin and reads its stdout, and wait caches the exit status so that signal and the
 * destructor skip a reaped child. LocalUser drives useradd and userdel through Child and reports
 * failure by leaving uid at 0.
 */
#include "helper/service/tests/daemon_process.h"

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/leftovers.h"

namespace qv::helper::testing {

ScratchDir::ScratchDir() {
  // mkdtemp rewrites the XXXXXX in place and creates the directory with mode 0700, so the chmod
  // below lets other users traverse it.
  char pattern[] = "/tmp/qv-helper-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  ::chmod(path_.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& text, unsigned mode) const {
  // The temporary stream is closed at the end of this statement, so the text is flushed before
  // chmod runs.
  std::ofstream(file(name), std::ios::trunc) << text;
  ::chmod(file(name).c_str(), mode);
}

std::string ScratchDir::install_executable(const std::string& from, const std::string& name) const {
  std::filesystem::copy_file(from, file(name), std::filesystem::copy_options::overwrite_existing);
  ::chmod(file(name).c_str(), 0755);
  return file(name);
}

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of the exec'd program; the dup2 copies on 0 and 1 do not carry
  // the flag and stay open across execv.
  if (options.pipes && (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe failed");
  }
  // execv does not search PATH, so argv[0] must be a path to the program.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (options.pipes) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
    }
    for (const auto& [key, value] : options.environment) ::setenv(key.c_str(), value.c_str(), 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (options.pipes) {
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
}

Child::~Child() {
  close_input();
  if (out_ >= 0) ::close(out_);
  // Closing stdin first lets a line-driven child end on its own within the 5 s; only then is it
  // killed and reaped.
  if (!status_ && pid_ > 0) {
    if (!wait(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(30));
    }
  }
}

void Child::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::signal(int number) {
  if (!status_) ::kill(pid_, number);
}

std::string Child::ask(const std::string& line, std::chrono::seconds bound) {
  std::string text = line + "\n";
  // Loops over partial writes; a failed write returns empty, just like end of stream.
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n <= 0) return {};
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    // Bytes after the first newline stay buffered for the next ask.
    auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string answer = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return answer;
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    pollfd p{out_, POLLIN, 0};
    // The 100 ms poll timeout bounds how late the deadline is noticed.
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return {};
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<int> Child::wait(std::chrono::seconds bound) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // For example, a child killed by SIGKILL (9) reports 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool wait_for_path(const std::string& path, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool wait_for_listener(const std::string& path, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zero-initialised and at most 107 bytes are copied, so a truncated path is still
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A successful connect proves the socket is listening, not merely present; the server sees a
    // connection that closes at once.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> as_user(uint32_t uid) {
  const std::string id = std::to_string(uid);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

}  // namespace qv::helper::testing

namespace qv::helper::testing {
namespace {

int run_quietly(const std::vector<std::string>& argv) {
  Child child(argv);
  // -1 when the child has not exited within 60 s; the Child destructor then kills it.
  return child.wait(std::chrono::seconds(60)).value_or(-1);
}

}  // namespace

LocalUser::LocalUser(const std::string& name, const std::string& home) : name_(name), home_(home) {
  qv::testing::remove_leftovers_when_this_process_ends();
  run_quietly({"/usr/sbin/userdel", name_});  // left over from a crashed run
  // Other tests may hold the password file's lock for a moment: retry, bounded.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (run_quietly({"/usr/sbin/useradd", "-M", "-N", "-d", home_, "-s", "/usr/sbin/nologin", name_}) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const passwd* entry = ::getpwnam(name_.c_str());
  // If the entry is missing, uid_ stays 0, which callers read as failure.
  if (!entry) return;
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  ::mkdir(home_.c_str(), 0700);
  if (::chown(home_.c_str(), uid_, gid_) != 0) uid_ = 0;
}

LocalUser::~LocalUser() {
  if (!uid_) return;
  for (int attempt = 0; attempt < 40 && run_quietly({"/usr/sbin/userdel", name_}) != 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::string LocalUser::make_directories(const std::string& relative) const {
  std::string path = home_;
  std::istringstream parts(relative);
  std::string part;
  while (std::getline(parts, part, '/')) {
    // Empty parts from leading, doubled or trailing slashes are skipped; mkdir failures such as an
    // existing directory are ignored, but a failed chown returns empty.
    if (part.empty()) continue;
    path += "/" + part;
    ::mkdir(path.c_str(), 0700);
    if (::chown(path.c_str(), uid_, gid_) != 0) return {};
  }
  return path;
}

}  // namespace qv::helper::testing
