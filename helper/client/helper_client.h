#pragma once
// The application's client of the helper daemon: one reused connection to the
// helper socket, the daemon's identity check, compact requests within 1 MiB,
// and one answer per request, whichever comes first of the daemon's reply and
// the time-out (3 s for "status" and "ping", 90 s for everything else).
//
// A failure the client decides itself is one of ClientFailure; send() answers
// it as {"ok":false,"error":text} with the fixed texts of
// helper/protocol/constants.h, exchange() as the failure. The connection is
// opened on the first send and forgotten on any error, so the next send opens
// a new one.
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
#include <string_view>
#include <thread>
#include <variant>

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

// What the client answers by itself instead of a reply.
enum class ClientFailure {
  Unavailable,     // nobody answers on the socket, the connection broke, or the reply was unreadable
  IdentityFailed,  // the daemon is not who it must be
  TooLarge,        // the request's text is over 1 MiB
  Unencodable,     // the request holds a text that is not UTF-8
  NotConfirmed,    // no reply before the timer ran out
};

// The fixed text of each failure (an unencodable request is "too large" too).
std::string_view failure_text(ClientFailure failure);

class HelperClient {
 public:
  using Callback = std::function<void(nlohmann::json reply)>;
  // The reply object, or the client's own failure.
  using Outcome = std::variant<ClientFailure, nlohmann::json>;
  using OutcomeCallback = std::function<void(Outcome)>;

  explicit HelperClient(HelperClientOptions options = {});
  // Answers every request still waiting with the "unavailable" text.
  ~HelperClient();
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  // Sends one request object; `done` is called exactly once.
  void exchange(const nlohmann::json& request, OutcomeCallback done);
  // exchange() with the client's failures as error replies.
  void send(const nlohmann::json& request, Callback done);
  // Blocking form of send(); never call it from the thread that runs callbacks.
  nlohmann::json call(const nlohmann::json& request);

 private:
  struct Connection;
  struct Pending {
    OutcomeCallback done;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<Connection> connection;
  };

  // Opens and checks a connection; on failure returns null and sets `error`.
  std::shared_ptr<Connection> open_locked(ClientFailure& error);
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
