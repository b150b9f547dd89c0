#pragma once
// What the socket server hands admitted requests to: the daemon's request
// dispatcher in the real executable, a scripted stand-in in the service tests.

#include <cstdint>
#include <functional>
#include <string>

namespace qv::helper {

class RequestHandler {
 public:
  // Delivers the reply text of request `id`; may be called from any thread,
  // exactly once per request, also after the request's connection went away.
  using Reply = std::function<void(uint64_t id, std::string text)>;

  virtual ~RequestHandler() = default;

  // One admitted request: its UTF-8 JSON text, the peer's effective user id and
  // the daemon's request id. Returns at once; the answer comes through `reply`.
  virtual void request(std::string text, uint32_t peer_euid, uint64_t id, Reply reply) = 0;
  // The owning connection went away: stop a running tunnel (returns at once).
  virtual void owner_gone() = 0;
  // The daemon is asked to end: stop the tunnel and restore the network, then
  // call `done` (from any thread).
  virtual void shutdown(std::function<void()> done) = 0;
};

}  // namespace qv::helper
