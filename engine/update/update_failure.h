#pragma once
// Why a live update did not install, with its fixed code and message, and
// the compact JSON failure object the C interface returns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/start_error.h"

namespace qc::update {

// The order is the index into the code and message tables.
enum class UpdateFailureKind : std::uint8_t {
  invalid_handle,
  not_running,
  invalid_configuration,
  unsupported_profile,
  restart_required,
  connection_failed,
  exit_country_mismatch,
  update_timed_out,
  cancelled,
  superseded,
  runtime_stopping,
  internal_error,
};

enum class RestartReason : std::uint8_t { unrouted_runtime, tunnel_settings };

std::string_view failure_code(UpdateFailureKind kind) noexcept;
std::string_view failure_message(UpdateFailureKind kind) noexcept;
std::string_view restart_reason_name(RestartReason reason) noexcept;

struct UpdateFailure {
  UpdateFailureKind kind = UpdateFailureKind::internal_error;
  std::optional<RestartReason> restart_reason;  // only with restart_required
  std::optional<std::string> pool;              // the pool whose verification failed

  static UpdateFailure of(UpdateFailureKind kind) { return {kind, std::nullopt, std::nullopt}; }
  static UpdateFailure restart(RestartReason reason) {
    return {UpdateFailureKind::restart_required, reason, std::nullopt};
  }
  static UpdateFailure for_pool(UpdateFailureKind kind, std::string tag) {
    return {kind, std::nullopt, std::move(tag)};
  }

  // {"error":{"code":…,"message":…[,"pool":…][,"restartReason":…]},"ok":false}
  std::string to_json() const;
  friend bool operator==(const UpdateFailure&, const UpdateFailure&) = default;
};

// A start-configuration step that failed: unsupported_profile stays, every
// other start error is invalid_configuration.
UpdateFailure configuration_failure(runtime::StartError error);
// A required or replaced pool whose verification failed, named by its tag.
UpdateFailure verification_failure(runtime::StartError error, std::string tag);

}  // namespace qc::update
