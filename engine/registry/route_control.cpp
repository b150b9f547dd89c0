// Route-mode switches and network changes of a running connection.

#include <memory>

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

}  // namespace

bool set_route_mode(std::uint64_t handle, std::string_view mode) {
  const auto parsed = policy::parse_route_mode(mode);
  if (!parsed) return false;
  auto& r = registry();
  std::lock_guard guard(r.lock);
  auto found = r.entries.find(handle);
  if (found == r.entries.end()) return false;
  const RuntimeEntry& entry = *found->second;
  if (!is_running(entry) || !entry.identity) return false;
  policy::SharedPolicyRouter router = entry.identity->copy().policy_router;
  if (!router) return false;
  router->set_route_mode(*parsed);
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
  // Applied before returning, on the loop that owns the connection's objects
  // (inline when this already is the loop's thread); false when the
  // connection ended first or the change failed.
  try {
    return entry->loop.invoke([&entry] { apply_network_change(*entry); });
  } catch (...) {
    return false;
  }
}

}  // namespace qc::registry
