#pragma once
// The C entries to the two controllers, kept for callers outside the
// application's own code; the application itself calls the controllers
// directly (daemon_road.h). Both take a NUL-terminated UTF-8 JSON object, the
// caller's request id and a callback, and call the callback exactly once with
// that id and the answer's compact JSON text (valid only during the call).
// A request that is missing, over 1 MiB, not JSON or not an object is answered
// {"ok":false,"error":"invalid_request"} on the calling thread before the
// entry returns; everything else is answered later from the controller.
//
//   qv_service_request       the helper daemon's controller (ServiceController)
//   qv_previous_vpn_request  the previous generation's VPN controller

#include <cstdint>

#include "app/backend/daemon/previous_controller.h"
#include "app/backend/daemon/service_controller.h"

extern "C" {
typedef void (*qv_reply_callback)(uint64_t id, const char* json);
void qv_service_request(const char* json, uint64_t id, qv_reply_callback callback);
void qv_previous_vpn_request(const char* json, uint64_t id, qv_reply_callback callback);
}

namespace qv::app::daemon {

inline constexpr const char* kInvalidRequestText = R"({"ok":false,"error":"invalid_request"})";

}  // namespace qv::app::daemon
