#pragma once
// The task that runs reselection for one pool: evaluates its samples every
// tick, probes when the engine asks, switches the active candidate when the
// engine decides so, and keeps the pool's reselection status current.
//
// `Pool` provides: now_ms(), network(), active_index(), samples_since(ms),
// awaitable next_sample(), awaitable interrupted(), switch_active(gen, from, to)
// and update_reselect_status(change). `Prober` provides awaitable
// probe(index) -> ProbeOutcome. `Metas` is callable, giving the current
// candidate metadata.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/interval.h"
#include "kit/select.h"
#include "kit/task_set.h"
#include "reselect/reselect_engine.h"
#include "runtime/start_config.h"

namespace qc::reselect {

struct WatchSpec {
  runtime::VerificationConfig verification;  // where the prober measures
  ReselectParameters parameters;
  ReselectScope scope = ReselectScope::off;
  friend bool operator==(const WatchSpec&, const WatchSpec&) = default;
};

// Nothing when reselection is disabled, the pool's scope is off or there is
// no egress check to probe with.
inline std::optional<WatchSpec> reselect_watch_spec(
    const runtime::ReselectSettings& settings, bool is_main,
    const std::optional<runtime::VerificationConfig>& verification) {
  const ReselectScope scope = is_main ? settings.main_scope : settings.extra_scope;
  if (!settings.enabled || scope == ReselectScope::off || !verification) return std::nullopt;
  return WatchSpec{*verification, settings.parameters, scope};
}

// Periods of 10 ms or less run at 10 ms.
inline std::chrono::milliseconds monitor_period(std::uint64_t tick_ms) {
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(tick_ms, 10, 1'000'000'000'000));
}

namespace detail {

// One probe of a round; a probe that throws counts as not passed. The
// outcomes are shared with the round, which aborts its probes when it is
// aborted itself.
template <class Prober>
boost::asio::awaitable<void> probe_into(std::shared_ptr<Prober> prober,
                                        std::shared_ptr<std::vector<ProbeOutcome>> outcomes, std::size_t slot,
                                        std::uint64_t index) {
  (*outcomes)[slot] = ProbeOutcome{index, false, 0};
  (*outcomes)[slot] = co_await prober->probe(index);
}

template <class Prober>
boost::asio::awaitable<std::vector<ProbeOutcome>> probe_round(
    std::shared_ptr<Prober> prober, const std::vector<std::uint64_t>& plan) {
  auto outcomes = std::make_shared<std::vector<ProbeOutcome>>(plan.size());
  // All probes at once; each writes its own slot, so outcomes stay in plan order.
  kit::TaskSet probes(co_await boost::asio::this_coro::executor);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    probes.spawn("reselection probe", probe_into(prober, outcomes, i, plan[i]));
  }
  while (co_await probes.join_next()) {
  }
  co_return std::move(*outcomes);
}

template <class Pool, class Prober, class Metas>
boost::asio::awaitable<void> watch_loop(WatchSpec spec, std::shared_ptr<Prober> prober,
                                        std::shared_ptr<Pool> pool_ptr, Metas metas) {
  Pool& pool = *pool_ptr;
  const auto& p = spec.parameters;
  pool.update_reselect_status([&](auto& s) { s.scope = static_cast<std::uint8_t>(spec.scope); });
  std::uint32_t network = pool.network();
  ReselectEngine engine(p, spec.scope, metas(), pool.active_index(), pool.now_ms());
  kit::Interval timer(co_await boost::asio::this_coro::executor, monitor_period(p.tick_ms));
  for (;;) {
    co_await timer.tick();
    std::uint64_t now = pool.now_ms();
    if (pool.network() != network) {
      network = pool.network();
      engine.reset(pool.active_index(), now);
    }
    const auto samples = pool.samples_since(sat_sub(now, p.window_ms));
    engine.set_metas(metas());
    const auto plan = engine.tick(now, pool.active_index(), samples);
    if (!plan) {
      if (samples.empty()) {
        // An idle pool costs nothing until it carries traffic again.
        pool.update_reselect_status([](auto& s) { s.idle = true; });
        co_await pool.next_sample();
        pool.update_reselect_status([](auto& s) { s.idle = false; });
        timer.reset();
      }
      continue;
    }
    const auto outcomes = co_await probe_round(prober, *plan);
    now = pool.now_ms();
    if (pool.network() != network) {
      // The round measured the old network path: start over.
      network = pool.network();
      engine.reset(pool.active_index(), now);
      continue;
    }
    const Decision decision = engine.on_probe(now, outcomes);
    const char* text = "stay";
    if (decision.kind == Decision::Kind::confirming) {
      text = "confirming";
    } else if (decision.kind == Decision::Kind::switch_to) {
      const std::uint64_t from = plan->front();
      if (pool.switch_active(network, from, decision.candidate)) {
        engine.on_switched(now, from, decision.candidate);
        pool.update_reselect_status(
            [&](auto& s) { s.record_switch(now, from, decision.candidate); });
        text = "switched";
      }
    }
    pool.update_reselect_status([&](auto& s) { s.record_probe(text, now); });
  }
}

}  // namespace detail

// Ends when the pool is interrupted (or at once for scope off); abort it by
// cancelling the task.
template <class Pool, class Prober, class Metas>
boost::asio::awaitable<void> run_monitor(WatchSpec spec, std::shared_ptr<Prober> prober,
                                         std::shared_ptr<Pool> pool, Metas metas) {
  if (spec.scope == ReselectScope::off) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  // A spawn from the loop's own thread starts the task inline, possibly while
  // the spawner still holds the lock the metadata source takes: touch
  // nothing before the spawner has returned.
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  auto interrupted = boost::asio::co_spawn(
      ex, [pool]() { return pool->interrupted(); }, boost::asio::deferred);
  auto loop = boost::asio::co_spawn(
      ex,
      [spec, prober, pool, metas = std::move(metas)]() {
        return detail::watch_loop(spec, prober, pool, metas);
      },
      boost::asio::deferred);
  // Which is polled first is drawn afresh, so neither starves the other.
  if (kit::random_below(2) == 0) {
    co_await kit::race(ex, std::move(interrupted), std::move(loop));
  } else {
    co_await kit::race(ex, std::move(loop), std::move(interrupted));
  }
}

}  // namespace qc::reselect
