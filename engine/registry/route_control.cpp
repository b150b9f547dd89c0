// Route-mode switches and network changes of a running connection.

#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "registry/connections.h"
#include "registry/runtime_entry.h"

namespace qc::registry {
namespace {

namespace asio = boost::asio;

bool is_running(const RuntimeEntry& entry) { return entry.status->read().phase == Phase::running; }

// Renews what depends on the old network path. Runs on the connection's loop.
void apply_network_change(RuntimeEntry& entry) {
  if (!is_running(entry)) return;
  const runtime::RuntimeIdentity identity = entry.identity ? entry.identity->copy() : runtime::RuntimeIdentity{};
  std::vector<runtime::SharedMembers> pools;
  auto collect = [&](const runtime::SharedMembers& members) {
    if (!members) return;
    for (const auto& seen : pools) {
      if (seen->pool_key() == members->pool_key()) return;
    }
    pools.push_back(members);
  };
  for (const auto& pool : identity.pools) collect(pool.members);
  collect(identity.members);

  for (const auto& pool : pools) pool->network_changed();
  if (entry.network_reset) entry.network_reset->reset();
  for (const auto& pool : pools) pool->close_sessions_for_network_change();
  entry.network_changes_applied.fetch_add(1);
}

// Holds the entry weakly: a pending change lives on the entry's own loop,
// and a strong hold would keep a stopped connection (and its loop) for ever.
asio::awaitable<void> settle_then_apply(std::weak_ptr<RuntimeEntry> weak, std::chrono::milliseconds settle,
                                        std::uint64_t request) {
  asio::steady_timer timer(co_await asio::this_coro::executor, settle);
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (error) co_return;
  SharedEntry entry = weak.lock();
  if (!entry || entry->network_change_requests.load() != request) co_return;
  try {
    apply_network_change(*entry);
  } catch (...) {
    // A fault in one pool's renewal must not end the connection's loop.
  }
}

// A change handed to the loop: applied there at most once, or dropped by
// the caller when the loop ended before taking it.
struct QueuedChange {
  enum class State { queued, applying, applied, failed, dropped };
  std::mutex lock;
  std::condition_variable settled;
  State state = State::queued;
};

constexpr auto kLoopEndCheck = std::chrono::milliseconds(25);

// Applies the change on the loop that owns the connection's objects and
// waits for it; inline when this already is the loop's thread. A loop that
// ends with the change still queued never runs it, and nothing drops the
// queued work while the connection is registered, so the wait also watches
// for the loop's end instead of waiting on the work alone.
bool apply_on_loop(const SharedEntry& entry) {
  if (entry->loop.running_in_this_thread()) {
    apply_network_change(*entry);
    return true;
  }
  using State = QueuedChange::State;
  auto change = std::make_shared<QueuedChange>();
  const bool posted = entry->loop.post([change, weak = std::weak_ptr<RuntimeEntry>(entry)] {
    {
      std::lock_guard guard(change->lock);
      if (change->state != State::queued) return;
      change->state = State::applying;
    }
    State outcome = State::applied;
    try {
      if (SharedEntry held = weak.lock()) apply_network_change(*held);
    } catch (...) {
      outcome = State::failed;
    }
    std::lock_guard guard(change->lock);
    change->state = outcome;
    change->settled.notify_all();
  });
  if (!posted) return false;
  std::unique_lock guard(change->lock);
  for (;;) {
    if (change->state == State::applied) return true;
    if (change->state == State::failed) return false;
    if (change->state == State::queued && entry->loop.is_finished()) {
      change->state = State::dropped;
      return false;
    }
    change->settled.wait_for(guard, kLoopEndCheck);
  }
}

}  // namespace

bool set_route_mode(std::uint64_t handle, std::string_view mode) {
  if (mode != "rule" && mode != "global") return false;
  auto& r = registry();
  std::lock_guard guard(r.lock);
  auto found = r.entries.find(handle);
  if (found == r.entries.end()) return false;
  const RuntimeEntry& entry = *found->second;
  if (!is_running(entry) || !entry.identity) return false;
  policy::SharedPolicyRouter router = entry.identity->copy().policy_router;
  if (!router) return false;
  router->set_route_mode(mode == "global" ? policy::RouteMode::Global : policy::RouteMode::Rule);
  return true;
}

bool network_changed(std::uint64_t handle) {
  SharedEntry entry = find_entry(handle);
  if (!entry || !is_running(*entry) || !entry->network_change_enabled) return false;
  const std::uint64_t request = entry->network_change_requests.fetch_add(1) + 1;
  if (entry->network_change_settle.count() != 0) {
    // The task ends with the loop if the connection stops first.
    entry->loop.spawn(settle_then_apply(entry, entry->network_change_settle, request));
    return true;
  }
  // Applied before returning; false when the connection ended first.
  return apply_on_loop(entry);
}

}  // namespace qc::registry
