#pragma once
// Socket protection: the platform binds an outbound socket outside the tunnel
// before it connects or sends.

#include <cstdint>
#include <memory>
#include <string>

#include "contract/errors.h"
#include "kit/expected.h"

namespace qc::contract {

// One raw socket descriptor, widened with its sign. Its diagnostic form never
// shows the number.
struct PlatformSocket {
  std::int64_t raw = -1;

  static PlatformSocket from_fd(int fd) noexcept { return PlatformSocket{fd}; }
  int fd() const noexcept { return static_cast<int>(raw); }
  // Always "PlatformSocket([OPAQUE])".
  std::string debug_string() const { return "PlatformSocket([OPAQUE])"; }
};

// Thread-safe; held behind shared handles. Called once per outbound socket
// the engine creates, after the socket exists and before it connects; may be
// called from several threads at once.
class SocketProtector {
 public:
  virtual ~SocketProtector() = default;
  // Success: the socket is bound where it must go. An error (normally
  // ProtectionRejected): the socket must not be used.
  virtual Expected<void, RuntimeContractError> protect(PlatformSocket socket) = 0;
};

using SharedSocketProtector = std::shared_ptr<SocketProtector>;

}  // namespace qc::contract
