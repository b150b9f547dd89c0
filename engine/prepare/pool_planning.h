#pragma once
// Routed pools: which configured pools are usable and with which candidates
// (planning), and one verification task per planned pool that races its
// candidates and builds the pool around the winner.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kit/expected.h"
#include "prepare/candidate_race.h"
#include "prepare/pool_members.h"
#include "prepare/preparation_context.h"
#include "rulepack/rule_pack.h"
#include "runtime/candidate_race.h"
#include "runtime/start_config.h"
#include "runtime/start_error.h"
#include "tun/outbound.h"

namespace qc::prepare {

struct PlannedPool {
  // Rule-set names reduced to those the rule pack knows, in their order.
  runtime::PoolStartConfig config;
  // The pool's candidates in the order of the configuration's list; never empty.
  std::vector<runtime::CandidateStartConfig> candidates;
};

// Keeps the configured order. unsupported_profile when the default pool has
// no candidate; other pools without candidates, or (non-default) without a
// known rule set, are dropped.
Expected<std::vector<PlannedPool>, runtime::StartError> plan_routed_pools(
    const std::vector<runtime::CandidateStartConfig>& candidates, std::vector<runtime::PoolStartConfig> pools,
    const rulepack::RulePack& rule_pack);

// A verified pool, ready to be installed. The pool fingerprint (kept with the
// live pools) is made from `candidates`, `main` and `required_exit_country`.
struct PreparedNamedPool {
  tun::TunOutbound outbound;  // the pool variant, sharing the pool
  std::string tag;
  std::vector<std::string> rule_sets;
  SharedPoolMembers members;
  bool main = false;
  std::vector<runtime::CandidateStartConfig> candidates;
  std::optional<std::string> required_exit_country;
};

struct PoolVerification {
  Expected<PreparedNamedPool, runtime::StartError> outcome;
  std::string pool;  // the tag
  bool required = false;  // the default pool
};

// The running verifications of one spawn. Use from its loop only; dropping it
// aborts what still runs.
class PoolVerificationSet {
 public:
  explicit PoolVerificationSet(boost::asio::any_io_executor executor);
  bool empty() const;
  // The next verification to end: nothing when the set is empty; an empty
  // inner value when the task ended with a fault.
  boost::asio::awaitable<std::optional<std::optional<PoolVerification>>> next();

 private:
  friend PoolVerificationSet spawn_pool_verification(std::vector<PlannedPool>, std::optional<std::string>,
                                                     const CandidatePreparationContext&,
                                                     std::chrono::steady_clock::time_point,
                                                     const boost::asio::any_io_executor&);
  std::unique_ptr<runtime::PreparationSet<PoolVerification>> tasks_;
};

// The body of one verification.
boost::asio::awaitable<Expected<PreparedNamedPool, runtime::StartError>> prepare_named_pool(
    PlannedPool pool, CandidatePreparationContext context, std::chrono::steady_clock::time_point deadline);

// One running verification per planned pool; only the default pool requires
// the main exit country. Call on the connection's loop (`executor`); does not wait.
PoolVerificationSet spawn_pool_verification(std::vector<PlannedPool> pools,
                                            std::optional<std::string> main_exit_country,
                                            const CandidatePreparationContext& context,
                                            std::chrono::steady_clock::time_point deadline,
                                            const boost::asio::any_io_executor& executor);

}  // namespace qc::prepare
