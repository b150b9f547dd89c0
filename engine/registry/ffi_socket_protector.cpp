/*
 * Adapts the daemon's C protection callback to the SocketProtector interface and checks the range
 * before narrowing the socket number to the callback's int32 type.
 */
#include "registry/ffi_socket_protector.h"

#include <limits>

namespace qc::registry {

Expected<void, contract::RuntimeContractError> FfiSocketProtector::protect(contract::PlatformSocket socket) {
  if (socket.raw < 0 || socket.raw > std::numeric_limits<std::int32_t>::max()) {
    return unexpected(contract::RuntimeContractError::ProtectionRejected);
  }
  // Only a zero return rejects; any other value counts as protected.
  if (callback_(static_cast<std::int32_t>(socket.raw), context_) == 0) {
    return unexpected(contract::RuntimeContractError::ProtectionRejected);
  }
  return {};
}

}  // namespace qc::registry
