#pragma once
// The job that carries out a planned live update: verifies the new and
// changed pools on the connection's loop and, unless something newer or more
// urgent intervened, installs pools, rule package, router and route table in
// one step under the routing control's lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kit/watch.h"
#include "prepare/pool_planning.h"
#include "prepare/preparation_context.h"
#include "runtime/reselect_settings.h"
#include "runtime/runtime_identity.h"
#include "runtime/start_config.h"
#include "update/fingerprints.h"
#include "update/job_result.h"
#include "update/routing_control.h"
#include "update/update_plan.h"
#include "update/update_ticket.h"

namespace qc::update {

using Clock = std::chrono::steady_clock;

// A running routed connection as an update reaches it.
struct UpdateTarget {
  std::uint64_t handle = 0;
  SharedRoutingControl control;
  kit::WatchReceiver<bool> stop;    // a fresh subscription to its stop signal
  std::function<bool()> is_running;  // its phase is running (read under its state lock)
  // The status document's per-pool objects of an identity.
  std::function<nlohmann::json(const runtime::RuntimeIdentity&)> pools_json;
  // Tests give candidates prepared for an update their own certificate authorities.
  std::function<void(prepare::CandidatePreparationContext&)> adjust_context;
};

struct UpdateJob {
  UpdatePlan plan;
  std::vector<LivePool> live;  // as begin copied them; reuse steps point here
  std::vector<prepare::PlannedPool> to_verify;  // in step order
  LivePackage package;
  PreparationFingerprint preparation;
  std::optional<runtime::VerificationConfig> verification;
  runtime::ReselectSettings reselect;
  std::vector<std::string> probe_domains;
  std::optional<std::string> main_exit_country_code;
  prepare::CandidatePreparationContext context;
  Clock::time_point preparation_deadline;  // P: every race ends by then
  Clock::time_point deadline;              // D: the whole verification
  UpdateTarget target;
  SharedTicket ticket;  // carries the caller's token
  std::uint64_t sequence = 0;
};

struct VerifiedPools {
  std::vector<LivePool> pools;
  std::vector<std::string> dropped;  // in the order their verifications finished
};

// A verified pool as it is installed.
LivePool live_pool_of(prepare::PreparedNamedPool pool, const PreparationFingerprint& preparation);

// Refuses further joins and aborts each pool's follow task and monitor.
void close_pools(const std::vector<LivePool>& pools);
// Ends every connection and flow leased from the pools: (TCP, UDP) counts.
std::pair<std::uint64_t, std::uint64_t> interrupt_pools(const std::vector<LivePool>& pools);

// On the connection's loop: sends exactly one result (dropped when the
// caller is gone).
boost::asio::awaitable<void> run_update_job(UpdateJob job, JobResultSender sender);

// Installs the update. In the run task `sender` gets the report before the
// control's lock is released; the direct install passes none.
JobResult apply_update(UpdateJob& job, VerifiedPools verified, JobResultSender* sender);

}  // namespace qc::update
