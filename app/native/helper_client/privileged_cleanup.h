#pragma once
// What remains on Linux of the cleanup of the previous engine: no earlier
// engine was ever installed here, so the detection always answers "not
// present" and no administrator shell runs. Kept: the user-facing messages for
// the cleanup's error codes, and the removal of the stale runtime
// configuration ("config.json" in the application-support directory).

#include <optional>
#include <string>
#include <string_view>

namespace qv::native {

inline constexpr std::string_view kAuthCancelledCode = "QUORVELIN_VPN_AUTH_CANCELLED";
inline constexpr std::string_view kAuthFailedCode = "QUORVELIN_VPN_AUTH_FAILED";

// False: the previous engine's privileged control tool does not exist on Linux.
bool previous_engine_present();

// The message for an error text holding one of the codes, in the current
// language; nullopt for any other text.
std::optional<std::string> friendly_error(std::string_view error);

// Deletes "config.json" in the application-support directory; silent.
void clear_persisted_runtime_config();

}  // namespace qv::native
