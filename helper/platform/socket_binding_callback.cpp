/*
 * Turns the engine's context-pointer protection callback into a SocketBinder bind, answering 1 or
 * 0.
 */
#include "helper/platform/socket_binder.h"

namespace qv::helper::platform {

int32_t socket_binding_callback(int32_t fd, void* context) {
  if (context == nullptr) return 0;
  return static_cast<SocketBinder*>(context)->bind(fd) ? 1 : 0;
}

}  // namespace qv::helper::platform
