#pragma once
// Request handler of the service tests' daemon. It stands in for the request
// dispatcher with a few scripted actions, so the tests can hold requests
// pending, answer from other threads and watch the owner's departure:
//   "ping"    {"status":"stopped"} at once, from the loop thread
//   "echo"    {"id":<request id>,"euid":<peer>,"size":<request bytes>} at once
//   "sized"   a reply of exactly "bytes" bytes (at least 10) at once
//   "hold"    no answer until a "release"
//   "release" answers every held request, then itself, from another thread
//   "start"   {"status":"connected"} from another thread; the tunnel counts as up
//   "status"  {"status":<state>}, after "delayMs" when given, from another thread
// Losing the owner while "connected" moves to "disconnecting" and, two seconds
// later, "stopped". shutdown() writes the file named by QV_TEST_SHUTDOWN_MARKER.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/service/request_handler.h"

namespace qv::helper::testing {

class ScriptedHandler : public RequestHandler {
 public:
  ~ScriptedHandler() override;
  void request(std::string text, uint32_t peer_euid, uint64_t id, Reply reply) override;
  void owner_gone() override;
  void shutdown(std::function<void()> done) override;

 private:
  void later(std::function<void()> work);

  std::mutex mutex_;
  std::string state_ = "stopped";
  std::vector<std::pair<uint64_t, Reply>> held_;
  std::vector<std::thread> threads_;
};

}  // namespace qv::helper::testing
