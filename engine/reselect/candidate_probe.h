#pragma once
// One candidate's part of a probe round: `probeSamples` measurements in a
// row, each bounded by `probeTimeoutMs`; the first failure or time-out ends
// it. Passed candidates report the median of their measurements.
//
// `Pool::candidate(index)` gives an optional outbound; `Prober` is callable
// with that outbound and gives awaitable<optional<nanoseconds>>.

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "kit/time_limit.h"
#include "reselect/reselect_engine.h"

namespace qc::reselect {

// Whole milliseconds held in u32, saturating.
inline std::uint32_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return cap_u32(static_cast<std::uint64_t>(d.count()) / 1'000'000);
}

template <class Pool, class Prober>
// Owns what it uses: a coroutine must not hold references to its caller's values.
boost::asio::awaitable<ProbeOutcome> probe_candidate(std::shared_ptr<const Pool> pool,
                                                     Prober prober, std::uint64_t index,
                                                     ReselectParameters params) {
  ProbeOutcome failed{index, false, 0};
  const std::uint64_t rounds = std::max<std::uint64_t>(params.probe_samples, 1);
  // Nanosecond durations reach about 292 years; longer limits mean "no limit".
  const auto limit = std::chrono::milliseconds(
      std::min<std::uint64_t>(params.probe_timeout_ms, 9'000'000'000'000ULL));
  std::vector<std::uint32_t> times;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    auto outbound = pool->candidate(index);
    if (!outbound) co_return failed;
    auto measured = co_await kit::with_timeout(limit, prober(std::move(*outbound)));
    if (!measured || !*measured) co_return failed;
    times.push_back(whole_ms(**measured));
  }
  co_return ProbeOutcome{index, true, median(std::move(times))};
}

}  // namespace qc::reselect
