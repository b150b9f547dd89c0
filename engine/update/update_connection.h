#pragma once
// A live update of a running routed connection, from the new inputs to the
// report or the failure object. The registry finds the connection, checks
// its phase and the caller's cancellation token, and calls in here.

#include <optional>
#include <string>
#include <string_view>

#include "contract/cancellation_token.h"
#include "runtime/start_config.h"
#include "update/job_result.h"
#include "update/update_job.h"

namespace qc::update {

// The report text or the failure object (compact JSON either way).
std::string update_routed_connection(UpdateTarget target, std::string_view profile,
                                     std::optional<std::string_view> smart_pool, std::string_view options,
                                     std::optional<contract::CancellationToken> caller);

// The same from a start configuration already built from the inputs.
JobResult update_with_config(UpdateTarget target, runtime::StartConfig config,
                             std::optional<contract::CancellationToken> caller);

// The caller's wait for the job's result: until D + 2 s in slices of at most
// 100 ms, or until the connection stops; the last look happens under the
// control's lock and cancels a job that has not installed yet.
JobResult wait_for_job(RoutingControl& control, UpdateTicket& ticket, JobResultReceiver& receiver,
                       Clock::time_point deadline, const UpdateTarget& target);

}  // namespace qc::update
