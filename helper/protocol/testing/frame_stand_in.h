#pragma once
// A stand-in for the helper daemon, for the tests of everything that talks to
// it: it listens on a real Unix socket, decodes each request with the shared
// frame codec, records it and hands it to the test's handler, which answers
// it now, later, never or out of order, or hangs up. Every connection is
// served on its own thread; the handler runs on that thread.
//
// The socket is "helper.sock" (mode 0666) in a fresh directory under /tmp
// (mode 0755, owned by the test's user). With `listen_as` other than 0 a
// child process that dropped to that user calls listen(), so SO_PEERCRED of
// every client shows that user; this process still accepts and serves.
//
// Decoding: an oversized request is skipped; a declared length the codec
// calls fatal hangs up the connection.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::helper::testing {

// One accepted connection. Handlers share it, so an answer may be written
// later from another thread; the descriptor closes with its last owner.
class StandInPeer {
 public:
  explicit StandInPeer(int fd) : fd_(fd) {}
  ~StandInPeer();
  StandInPeer(const StandInPeer&) = delete;
  StandInPeer& operator=(const StandInPeer&) = delete;

  // Writes one whole frame (frames written from several threads never
  // interleave); false once the client is gone or the connection hung up.
  bool send(uint64_t id, std::string_view body);
  // Ends the connection both ways: the client reads the end of the stream.
  void hang_up();

 private:
  friend class FrameStandIn;  // reads the requests
  const int fd_;
  std::mutex write_mutex_;
};

// One request as it arrived.
struct StandInFrame {
  uint64_t id = 0;
  std::string body;        // the bytes of the body
  nlohmann::json request;  // the body parsed; discarded when it is not JSON
};

class FrameStandIn {
 public:
  // Called for every request after it is recorded; returning false hangs up
  // the connection it came on.
  using Handler = std::function<bool(const std::shared_ptr<StandInPeer>& peer, const StandInFrame& frame)>;

  explicit FrameStandIn(Handler handler, uid_t listen_as = 0);
  ~FrameStandIn();
  FrameStandIn(const FrameStandIn&) = delete;
  FrameStandIn& operator=(const FrameStandIn&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  const std::string& directory() const { return directory_; }

  // Stops accepting, hangs up every connection and waits for their threads,
  // so the handler is not called any more. The destructor does it too.
  void stop();

  int accepted() const { return accepted_; }
  // Requests seen so far, in arrival order (forget() starts the list again).
  std::vector<StandInFrame> received();
  std::vector<std::string> actions();
  void forget();
  // Waits (bounded) until `count` of the listed requests have `action`.
  bool wait_for(const std::string& action, std::size_t count = 1,
                std::chrono::milliseconds bound = std::chrono::seconds(30));
  // Answers with `body` on the connection the newest request with `id` came
  // on; false when there is none or it is gone.
  bool answer(uint64_t id, std::string_view body);

 private:
  struct Record {
    StandInFrame frame;
    std::weak_ptr<StandInPeer> peer;
  };

  void listen_as_user(uid_t uid);
  void accept_loop();
  void serve(std::shared_ptr<StandInPeer> peer);
  // False when the handler hangs up.
  bool deliver(const std::shared_ptr<StandInPeer>& peer, uint64_t id, const std::string& body);

  Handler handler_;
  std::string directory_;
  std::string socket_path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;        // an eventfd that ends the accept loop
  pid_t listener_ = -1;     // the child that called listen() as another user
  int listener_hold_ = -1;  // closing it lets that child exit
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;                        // guarded by mutex_
  std::vector<std::weak_ptr<StandInPeer>> peers_;  // guarded by mutex_
  std::vector<std::thread> connection_threads_;  // guarded by mutex_
  std::vector<Record> records_;                  // guarded by mutex_
};

}  // namespace qv::helper::testing
