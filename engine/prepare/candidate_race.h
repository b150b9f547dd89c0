#pragma once
// Races a pool's candidates: all prepared at once, the first success becomes
// the pool's active member, the rest join later as members.

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kit/expected.h"
#include "prepare/candidate_preparation.h"
#include "prepare/pool_members.h"
#include "runtime/candidate_race.h"
#include "runtime/start_config.h"
#include "runtime/start_error.h"
#include "tun/outbound.h"

namespace qc::prepare {

using CandidateWin = runtime::RaceWin<CandidateResult>;

// The pool outbound (holding at first only the winner) and the pool's members.
struct PoolRaceResult {
  tun::TunOutbound outbound;
  SharedPoolMembers members;
};

struct CandidateRace {
  // The first success before the deadline with the preparations still
  // running; startup_timed_out, exit_country_mismatch or connection_failed.
  static boost::asio::awaitable<Expected<CandidateWin, runtime::StartError>> first(
      std::vector<boost::asio::awaitable<Expected<CandidateResult, runtime::StartError>>> preparations,
      std::chrono::steady_clock::time_point deadline);

  // Races the candidates (each with its own copy of the context); later
  // successes join the members until the deadline. Also runtime_setup_failed
  // when the pool outbound cannot be made.
  static boost::asio::awaitable<Expected<PoolRaceResult, runtime::StartError>> pool(
      std::vector<runtime::CandidateStartConfig> candidates, CandidatePreparationContext context,
      std::chrono::steady_clock::time_point deadline);
};

}  // namespace qc::prepare
