#pragma once
// A helper daemon stand-in on a real Unix socket, for the connection commands:
// it reads real frames, records every request it receives and answers like a
// small daemon (status, prepare, start, stop, update_connection, configure,
// set_route_mode, preparation_failed), unless a test queued its own answer
// for an action. Each frame is answered on its own thread, so a held "start"
// does not hold back the "stop" that cancels it.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>


namespace qv::app::connection::testing {

struct Scripted {
  nlohmann::json reply;
  std::chrono::milliseconds delay{0};
};

class DaemonStandIn {
 public:
  DaemonStandIn();
  ~DaemonStandIn();

  const std::string& path() const { return path_; }

  // Answers the next request of `action` with `reply` after `delay`.
  void script(const std::string& action, nlohmann::json reply, std::chrono::milliseconds delay = {});
  void set_connected(bool connected);
  void set_connecting(bool connecting);

  std::vector<nlohmann::json> received();
  std::vector<nlohmann::json> received(const std::string& action);
  std::vector<std::string> actions();
  void forget();
  // Waits until a request of `action` arrived (bounded); false when none did.
  bool wait_for(const std::string& action, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  void serve();
  void serve_connection(int fd);
  nlohmann::json answer(const nlohmann::json& request, std::chrono::milliseconds& delay);

  std::string dir_, path_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;              // guarded by mutex_
  std::vector<nlohmann::json> received_;          // guarded by mutex_
  std::map<std::string, std::deque<Scripted>> scripts_;  // guarded by mutex_
  bool connected_ = false, connecting_ = false;   // guarded by mutex_
  std::string country_, route_mode_ = "rule";     // guarded by mutex_
};

}  // namespace qv::app::connection::testing
