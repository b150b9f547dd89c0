/*
 * Turns the configured pools into usable plans and then verifies each plan in its own task on one
 * loop. plan_routed_pools strips unknown rule-set names, drops pools with nothing to route or no
 * candidates, and fails only when the default pool has no candidate. spawn_pool_verification gives
 * each planned pool its own context copy and spawns verify_pool, which wraps prepare_named_pool so
 * that a race error becomes part of a PoolVerification rather than a task failure.
 * PoolVerificationSet::next then hands the results back one by one as they end.
 */
#include "prepare/pool_planning.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>

namespace qc::prepare {

using runtime::StartError;

Expected<std::vector<PlannedPool>, StartError> plan_routed_pools(
    const std::vector<runtime::CandidateStartConfig>& candidates, std::vector<runtime::PoolStartConfig> pools,
    const rulepack::RulePack& rule_pack) {
  const auto& known = rule_pack.metadata.ruleSetNames;
  std::vector<PlannedPool> planned;
  for (auto& pool : pools) {
    // Names the rule pack does not list are removed in place and the rest keep their order; for
    // example {"ads", "x"} against known {"ads"} becomes {"ads"}.
    std::erase_if(pool.rule_sets,
                  [&](const std::string& name) { return std::find(known.begin(), known.end(), name) == known.end(); });
    // A non-default pool left with no rule set has nothing routed to it, so it is skipped; the
    // default pool stays even with none.
    if (!pool.is_default && pool.rule_sets.empty()) continue;
    std::vector<runtime::CandidateStartConfig> members;
    // Walking the full candidate list makes the members follow that list's order. An id listed
    // twice in candidate_ids still adds its candidate once, and an id with no candidate adds
    // nothing.
    for (const auto& candidate : candidates) {
      if (std::find(pool.candidate_ids.begin(), pool.candidate_ids.end(), candidate.candidate_id) !=
          pool.candidate_ids.end())
        members.push_back(candidate);
    }
    if (members.empty()) {
      // Only the default pool without members fails the whole plan, and it returns at once even
      // when later pools would be fine.
      if (pool.is_default) return unexpected(StartError::unsupported_profile);
      continue;
    }
    planned.push_back(PlannedPool{std::move(pool), std::move(members)});
  }
  return planned;
}

boost::asio::awaitable<Expected<PreparedNamedPool, StartError>> prepare_named_pool(
    PlannedPool pool, CandidatePreparationContext context, std::chrono::steady_clock::time_point deadline) {
  // Copied before `context` is moved into the race, because the prepared pool records it for its
  // fingerprint.
  std::optional<std::string> required = context.required_exit_country;
  auto raced = co_await CandidateRace::pool(pool.candidates, std::move(context), deadline);
  // The race's error, such as startup_timed_out or exit_country_mismatch, is passed through
  // unchanged.
  if (!raced) co_return unexpected(raced.error());
  co_return PreparedNamedPool{std::move(raced->outbound), std::move(pool.config.tag),
                              std::move(pool.config.rule_sets), std::move(raced->members),
                              pool.config.is_default, std::move(pool.candidates), std::move(required)};
}

PoolVerificationSet::PoolVerificationSet(boost::asio::any_io_executor executor)
    : tasks_(std::make_unique<runtime::PreparationSet<PoolVerification>>(std::move(executor))) {}

bool PoolVerificationSet::empty() const { return tasks_->empty(); }

boost::asio::awaitable<std::optional<std::optional<PoolVerification>>> PoolVerificationSet::next() {
  auto finished = co_await tasks_->next();
  if (!finished) co_return std::nullopt;
  // Two cases give an empty inner value: the task ended without a result, or its Expected holds an
  // error.
  if (!*finished || !(*finished)->has_value()) co_return std::optional<PoolVerification>{};
  co_return std::optional<PoolVerification>{std::move(**finished).value()};
}

namespace {

// A verification never fails as a task: the race's error is its outcome.
boost::asio::awaitable<Expected<PoolVerification, StartError>> verify_pool(
    PlannedPool pool, CandidatePreparationContext context, std::chrono::steady_clock::time_point deadline) {
  // Tag and default flag are read before `pool` is moved, so the verification can still be
  // labelled whatever the outcome.
  std::string tag = pool.config.tag;
  const bool required = pool.config.is_default;
  auto outcome = co_await prepare_named_pool(std::move(pool), std::move(context), deadline);
  co_return PoolVerification{std::move(outcome), std::move(tag), required};
}

}  // namespace

PoolVerificationSet spawn_pool_verification(std::vector<PlannedPool> pools,
                                            std::optional<std::string> main_exit_country,
                                            const CandidatePreparationContext& context,
                                            std::chrono::steady_clock::time_point deadline,
                                            const boost::asio::any_io_executor& executor) {
  PoolVerificationSet set(executor);
  for (auto& pool : pools) {
    CandidatePreparationContext own = context;
    // Every pool other than the default has any inherited required country cleared, so only the
    // default pool is held to the main exit country.
    own.required_exit_country = pool.config.is_default ? main_exit_country : std::nullopt;
    set.tasks_->spawn(verify_pool(std::move(pool), std::move(own), deadline));
  }
  return set;
}

}  // namespace qc::prepare
