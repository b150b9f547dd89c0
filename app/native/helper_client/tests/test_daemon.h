#pragma once
// A small stand-in for the helper daemon on a real Unix socket: it speaks the
// frame format, records every request, and answers through a script that may
// hold a request and answer it later (or never, or out of order).
//
// The socket lives in a fresh root-owned directory (mode 0755) under /tmp;
// with `uid` other than 0 the listening side runs in a child process that has
// dropped to that user before listen(), so SO_PEERCRED shows that user.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::native::testing {

class TestDaemon {
 public:
  // Answers a request at once with the returned body, or holds it (nullopt).
  using Script = std::function<std::optional<std::string>(const nlohmann::json& request, uint64_t id)>;

  explicit TestDaemon(Script script = nullptr, uid_t uid = 0);
  ~TestDaemon();
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  const std::string& directory() const { return directory_; }

  // Requests seen so far (actions in arrival order, with their frame ids).
  std::vector<std::pair<uint64_t, nlohmann::json>> requests();
  std::vector<std::string> actions();
  // Waits (bounded) until `count` requests with `action` have arrived.
  bool wait_for(const std::string& action, std::size_t count = 1,
                std::chrono::seconds bound = std::chrono::seconds(30));
  // Answers a held request with a raw body.
  void answer(uint64_t id, const std::string& body);

  // A daemon reply envelope around `fields` (protocol 1, build 206 unless given).
  static std::string reply(nlohmann::json fields);

 private:
  void accept_loop();
  void serve(int fd);

  Script script_;
  std::string directory_;
  std::string socket_path_;
  int listen_fd_ = -1;
  pid_t child_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<uint64_t, nlohmann::json>> requests_;
  std::vector<int> connections_;
  int answer_fd_ = -1;  // the connection the newest request came on
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A scratch directory under /tmp (mode 0755), removed with its contents.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text, unsigned mode = 0644) const;

 private:
  std::string path_;
};

// A stand-in pkexec: logs its arguments to "pkexec.log", exits with the code
// in "pkexec.code" and, on 0, creates the "installed" helper file.
std::string write_stand_in_pkexec(const Scratch& scratch);

}  // namespace qv::native::testing
