/*
 * Maps each failure kind to a fixed code and message by its position in the enum and names the two
 * restart reasons. It serializes a failure into the compact JSON object returned across the C
 * interface. It also turns start-configuration and verification errors into failure kinds, keeping
 * the failing pool's tag for verification failures.
 */
#include "update/update_failure.h"

#include <array>
#include <nlohmann/json.hpp>

namespace qc::update {
namespace {

struct Row {
  std::string_view code;
  std::string_view message;
};

// Rows follow the enum's order, so a kind's numeric value is its row index.
constexpr std::array<Row, 12> kRows{{
    {"invalid_handle", "QuorCore runtime handle is invalid"},
    {"not_running", "QuorCore runtime is not running"},
    {"invalid_configuration", "QuorCore runtime configuration is invalid"},
    {"unsupported_profile", "QuorCore has no supported direct candidate"},
    {"restart_required", "This change needs a new QuorCore connection"},
    {"connection_failed", "QuorCore could not verify the updated endpoints"},
    {"exit_country_mismatch", "QuorCore found no endpoint exiting in the selected country"},
    {"update_timed_out", "QuorCore connection update timed out"},
    {"cancelled", "QuorCore connection update was cancelled"},
    {"superseded", "A newer QuorCore connection update replaced this one"},
    {"runtime_stopping", "QuorCore runtime stopped during the update"},
    {"internal_error", "QuorCore encountered an internal error"},
}};

const Row& row(UpdateFailureKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  // A value past the table falls back to the last row, internal_error.
  return kRows[i < kRows.size() ? i : kRows.size() - 1];
}

}  // namespace

std::string_view failure_code(UpdateFailureKind kind) noexcept { return row(kind).code; }
std::string_view failure_message(UpdateFailureKind kind) noexcept { return row(kind).message; }

std::string_view restart_reason_name(RestartReason reason) noexcept {
  // Every value other than unrouted_runtime is named tunnel_settings.
  return reason == RestartReason::unrouted_runtime ? "unrouted_runtime" : "tunnel_settings";
}

std::string UpdateFailure::to_json() const {
  // nlohmann's object keeps keys in ascending order, as the document needs.
  nlohmann::json error{{"code", failure_code(kind)}, {"message", failure_message(kind)}};
  if (pool) error["pool"] = *pool;
  // restartReason is written only for restart_required, even if a reason is set on another kind.
  if (kind == UpdateFailureKind::restart_required && restart_reason) {
    error["restartReason"] = restart_reason_name(*restart_reason);
  }
  nlohmann::json doc{{"error", std::move(error)}, {"ok", false}};
  // Tags come from configuration: never let bad UTF-8 throw here.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

UpdateFailure configuration_failure(runtime::StartError error) {
  // unsupported_profile keeps its kind; every other start error becomes invalid_configuration.
  return UpdateFailure::of(error == runtime::StartError::unsupported_profile
                               ? UpdateFailureKind::unsupported_profile
                               : UpdateFailureKind::invalid_configuration);
}

UpdateFailure verification_failure(runtime::StartError error, std::string tag) {
  // Any verification error defaults to connection_failed. Only exit_country_mismatch and
  // startup_timed_out map to their own kinds.
  UpdateFailureKind kind = UpdateFailureKind::connection_failed;
  if (error == runtime::StartError::exit_country_mismatch) kind = UpdateFailureKind::exit_country_mismatch;
  if (error == runtime::StartError::startup_timed_out) kind = UpdateFailureKind::update_timed_out;
  return UpdateFailure::for_pool(kind, std::move(tag));
}

}  // namespace qc::update
