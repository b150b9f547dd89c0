// The registry's side of a live update: find the connection, check that it
// runs with routed pools and take the caller's cancellation token; the update
// itself is the update component's.

#include <optional>
#include <string>

#include "registry/cancellations.h"
#include "registry/connections.h"
#include "registry/runtime_entry.h"
#include "registry/status_document.h"
#include "update/update_connection.h"
#include "update/update_failure.h"

namespace qc::registry {

std::string update_connection(std::uint64_t handle, std::string_view profile,
                              std::optional<std::string_view> smart_pool, std::string_view options,
                              std::uint64_t cancellation_id) {
  using update::UpdateFailure;
  using update::UpdateFailureKind;
  auto entry = find_entry(handle);
  if (!entry) return UpdateFailure::of(UpdateFailureKind::invalid_handle).to_json();
  const auto status = entry->status;
  if (status->read().phase != Phase::running) return UpdateFailure::of(UpdateFailureKind::not_running).to_json();
  // Checked before the new inputs are read: they may not even parse.
  if (!entry->routing_control) return UpdateFailure::restart(update::RestartReason::unrouted_runtime).to_json();
  std::optional<contract::CancellationToken> caller;
  if (cancellation_id != 0) {
    caller = find_start_cancellation(cancellation_id);
    if (!caller) return UpdateFailure::of(UpdateFailureKind::invalid_configuration).to_json();
    if (caller->is_cancelled()) return UpdateFailure::of(UpdateFailureKind::cancelled).to_json();
  }
  update::UpdateTarget target{handle,
                              entry->routing_control,
                              entry->stop.subscribe(),
                              [status] { return status->read().phase == Phase::running; },
                              [](const runtime::RuntimeIdentity& identity) { return pools_json(identity); },
                              {}};
  return update::update_routed_connection(std::move(target), profile, smart_pool, options, std::move(caller));
}

}  // namespace qc::registry
