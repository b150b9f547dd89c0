#pragma once
// The C entries through which the back end's helper channel reaches the two
// native controllers. Both take a NUL-terminated UTF-8 JSON object, the
// caller's request id and a callback, and call the callback exactly once with
// that id and the answer's compact JSON text (valid only during the call).
// A request that is missing, over 1 MiB, not JSON or not an object is answered
// {"ok":false,"error":"invalid_request"} on the calling thread before the
// entry returns; everything else is answered later from the controller.
//
//   qv_service_request       the helper daemon's controller (ServiceController)
//   qv_previous_vpn_request  the previous generation's VPN controller

#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/backend/daemon/service_controller.h"

extern "C" {
typedef void (*qv_reply_callback)(uint64_t id, const char* json);
void qv_service_request(const char* json, uint64_t id, qv_reply_callback callback);
void qv_previous_vpn_request(const char* json, uint64_t id, qv_reply_callback callback);
}

namespace qv::app::daemon {

inline constexpr const char* kInvalidRequestText = R"({"ok":false,"error":"invalid_request"})";

// The process's controller, created with the installed paths on first use.
std::shared_ptr<ServiceController> service_controller();
// Puts `controller` in place of the current one (start-up with other settings,
// and tests); null restores the default on next use.
void use_service_controller(std::shared_ptr<ServiceController> controller);

// The previous generation's controller. No earlier generation ever ran on
// Linux, so it answers every stop at once with a clean, stopped snapshot.
using PreviousController = std::function<void(const nlohmann::json& request, std::function<void(nlohmann::json)> reply)>;
nlohmann::json previous_generation_snapshot();
// Tests only: a stand-in controller (delays, refusals, odd snapshots); null
// restores the real one.
void use_previous_controller(PreviousController controller);

}  // namespace qv::app::daemon
