#pragma once
// The helper daemon as its controller meets it: the shared frame
// stand-in on a real Unix socket, answering through a script that may hold a
// request and answer it later (or never, or out of order). With `uid` other
// than 0 the daemon appears to run as that user (SO_PEERCRED).

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/protocol/testing/frame_stand_in.h"

namespace qv::app::daemon::testing {

class TestDaemon {
 public:
  // Answers a request at once with the returned body, or holds it (nullopt).
  using Script = std::function<std::optional<std::string>(const nlohmann::json& request, uint64_t id)>;

  explicit TestDaemon(Script script = nullptr, uid_t uid = 0);

  const std::string& socket_path() const { return stand_in_.socket_path(); }
  const std::string& directory() const { return stand_in_.directory(); }

  // Requests seen so far (actions in arrival order, with their frame ids).
  std::vector<std::pair<uint64_t, nlohmann::json>> requests();
  std::vector<std::string> actions() { return stand_in_.actions(); }
  // Waits (bounded) until `count` requests with `action` have arrived.
  bool wait_for(const std::string& action, std::size_t count = 1,
                std::chrono::seconds bound = std::chrono::seconds(30)) {
    return stand_in_.wait_for(action, count, bound);
  }
  // The daemon goes away: every connection hung up, and a new one finds no
  // socket to connect to.
  void stop() {
    stand_in_.stop();
    ::unlink(socket_path().c_str());
  }
  // Answers a held request with a raw body.
  void answer(uint64_t id, const std::string& body) { stand_in_.answer(id, body); }

  // A daemon reply envelope around `fields` (protocol 1, build 206 unless given).
  static std::string reply(nlohmann::json fields);

 private:
  Script script_;
  qv::helper::testing::FrameStandIn stand_in_;  // last: its handler runs the script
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

}  // namespace qv::app::daemon::testing
