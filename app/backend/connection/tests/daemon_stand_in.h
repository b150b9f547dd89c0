#pragma once
// The helper daemon as the connection commands meet it: the shared frame
// stand-in on a real Unix socket, answering like a small daemon (status,
// prepare, start, stop, update_connection, configure, set_route_mode,
// preparation_failed) unless a test queued its own answer for an action. Each
// request is decided in arrival order and answered on its own thread, so a
// held "start" does not hold back the "stop" that cancels it.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/protocol/testing/frame_stand_in.h"

namespace qv::app::connection::testing {

struct Scripted {
  nlohmann::json reply;
  std::chrono::milliseconds delay{0};
};

class DaemonStandIn {
 public:
  DaemonStandIn();
  ~DaemonStandIn();

  const std::string& path() const { return stand_in_.socket_path(); }

  // Answers the next request of `action` with `reply` after `delay`.
  void script(const std::string& action, nlohmann::json reply, std::chrono::milliseconds delay = {});
  void set_connected(bool connected);
  void set_connecting(bool connecting);

  std::vector<nlohmann::json> received();
  std::vector<nlohmann::json> received(const std::string& action);
  std::vector<std::string> actions() { return stand_in_.actions(); }
  void forget() { stand_in_.forget(); }
  // Waits until a request of `action` arrived (bounded); false when none did.
  bool wait_for(const std::string& action, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return stand_in_.wait_for(action, 1, limit);
  }

 private:
  void answer_later(std::shared_ptr<qv::helper::testing::StandInPeer> peer, uint64_t id, nlohmann::json request);
  nlohmann::json answer(const nlohmann::json& request, std::chrono::milliseconds& delay);

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::thread> workers_;                     // guarded by mutex_
  std::map<std::string, std::deque<Scripted>> scripts_;  // guarded by mutex_
  bool connected_ = false, connecting_ = false;          // guarded by mutex_
  std::string country_, route_mode_ = "rule";            // guarded by mutex_
  qv::helper::testing::FrameStandIn stand_in_;           // last: its handler uses the rest
};

}  // namespace qv::app::connection::testing
