#pragma once
// Socket protection through the daemon's C callback.

#include <cstdint>

#include "contract/socket_protector.h"

namespace qc::registry {

class FfiSocketProtector final : public contract::SocketProtector {
 public:
  using Callback = std::int32_t (*)(std::int32_t fd, void* context);

  // The callback must be non-null; the context must stay valid until the
  // connection has stopped. No locking is added around the callback.
  FfiSocketProtector(Callback callback, void* context) : callback_(callback), context_(context) {}

  // Non-zero from the callback: protected. Zero, or a socket number that
  // does not fit a non-negative 32-bit integer: ProtectionRejected.
  Expected<void, contract::RuntimeContractError> protect(contract::PlatformSocket socket) override;

 private:
  Callback callback_;
  void* context_;
};

}  // namespace qc::registry
