#pragma once
// The application's client of the helper daemon: one reused connection to the
// helper socket, the daemon's identity check, compact requests within 1 MiB,
// and one answer per request, whichever comes first of the daemon's reply and
// the time-out (3 s for "status" and "ping", 90 s for everything else).
//
// Every failure is answered as {"ok":false,"error":text} with the fixed texts of
// helper/protocol/constants.h. The connection is opened on the first send and
// forgotten on any error, so the next send opens a new one.
//
// Threads: send() may be called from any thread. The callback runs either on
// the calling thread before send() returns (refusals decided without the daemon)
// or on the client's own reader thread; never with a lock of the client held, so
// a callback may call send() again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "helper/protocol/frame.h"

namespace qv::helper {

struct HelperClientOptions {
  std::string socket_path;  // empty: the installed daemon's socket
  std::chrono::milliseconds short_timeout{3000};   // "status" and "ping"
  std::chrono::milliseconds long_timeout{90000};   // every other action
  // The user the daemon must run as (root); only tests change it.
  uint32_t daemon_uid = 0;
};

class HelperClient {
 public:
  using Callback = std::function<void(nlohmann::json reply)>;

  explicit HelperClient(HelperClientOptions options = {});
  // Answers every request still waiting with the "unavailable" text.
  ~HelperClient();
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  // Sends one request object; `done` is called exactly once.
  void send(const nlohmann::json& request, Callback done);
  // Blocking form of send(); never call it from the thread that runs callbacks.
  nlohmann::json call(const nlohmann::json& request);

 private:
  struct Connection;
  struct Pending {
    Callback done;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<Connection> connection;
  };

  // Opens and checks a connection; on failure returns null and sets `error`.
  std::shared_ptr<Connection> open_locked(std::string& error);
  void run();
  void drop_connection(const std::shared_ptr<Connection>& connection);
  void wake();

  HelperClientOptions options_;
  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::map<uint64_t, Pending> pending_;
  uint64_t next_id_ = 0;
  bool stopping_ = false;
  int wake_fd_ = -1;  // eventfd that interrupts the reader's poll
  std::thread reader_;
};

}  // namespace qv::helper
