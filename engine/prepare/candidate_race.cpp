/*
 * Runs a pool race. One prepare_candidate coroutine per candidate goes to runtime::race_first, and
 * the first success becomes the only outbound of a new pool. PoolMembers::follow then keeps the
 * remaining preparations running until the same deadline, so later successes join that pool.
 */
#include "prepare/candidate_race.h"

#include <boost/asio/this_coro.hpp>

namespace qc::prepare {

using runtime::StartError;

boost::asio::awaitable<Expected<CandidateWin, StartError>> CandidateRace::first(
    std::vector<boost::asio::awaitable<Expected<CandidateResult, StartError>>> preparations,
    std::chrono::steady_clock::time_point deadline) {
  co_return co_await runtime::race_first<CandidateResult>(std::move(preparations), deadline);
}

boost::asio::awaitable<Expected<PoolRaceResult, StartError>> CandidateRace::pool(
    std::vector<runtime::CandidateStartConfig> candidates, CandidatePreparationContext context,
    std::chrono::steady_clock::time_point deadline) {
  std::vector<boost::asio::awaitable<Expected<CandidateResult, StartError>>> preparations;
  preparations.reserve(candidates.size());
  // The coroutines are only built here; they run once the race awaits them.
  for (auto& candidate : candidates) preparations.push_back(prepare_candidate(std::move(candidate), context));
  auto won = co_await first(std::move(preparations), deadline);
  if (!won) co_return unexpected(won.error());
  CandidateResult winner = std::move(won->winner);
  // pool->first is the outbound handed back to the caller. pool->second is the pool handle that
  // later members are pushed into.
  auto pool = tun::TunOutbound::pool_with_handle({std::move(winner.outbound)});
  if (!pool) co_return unexpected(StartError::runtime_setup_failed);
  auto members = PoolMembers::create(
      pool->second, runtime::CandidateIdentity{std::move(winner.candidate.candidate_id),
                                               std::move(winner.candidate.egress_id), std::move(winner.exit_country)});
  // follow starts only after create, so the winner is member 0, just as it is entry 0 of the pool.
  PoolMembers::follow(members, std::move(won->remaining), deadline, co_await boost::asio::this_coro::executor);
  co_return PoolRaceResult{std::move(pool->first), std::move(members)};
}

}  // namespace qc::prepare
