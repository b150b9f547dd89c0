/*
 * Implements the slot as a process-wide atomic flag taken by compare-and-swap, beside a counter of
 * switch tickets. A guard clears the flag only while it still holds it, so a moved-from or already
 * released guard does nothing. Waiters poll on a steady_timer bound to the calling coroutine's
 * executor until a deadline taken from slot_wait_ms.
 */
#include "app/backend/connection/configuration_slot.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::app::connection {
namespace {

using namespace std::chrono_literals;
// Read once when each deadline is computed, so a change applies only to waits that start
// afterwards.
std::atomic<int64_t> slot_wait_ms{15000};

std::chrono::steady_clock::time_point deadline_from_now() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(slot_wait_ms.load());
}

}  // namespace

std::atomic<bool>& configuration_busy() {
  static std::atomic<bool> busy{false};
  return busy;
}

std::atomic<uint64_t>& latest_switch() {
  static std::atomic<uint64_t> ticket{0};
  return ticket;
}

// Clearing held_ makes a second release, and the destructor after it, a no-op, so a released guard
// cannot free a slot someone else took since.
void ConfigurationGuard::release() {
  if (held_) configuration_busy().store(false);
  held_ = false;
}

std::optional<ConfigurationGuard> try_take_slot() {
  bool expected = false;
  // Succeeds only when the flag was false, so of two racing callers exactly one gets a guard.
  if (!configuration_busy().compare_exchange_strong(expected, true)) return std::nullopt;
  return ConfigurationGuard();
}

boost::asio::awaitable<SlotWait> wait_for_configuration_slot(std::optional<uint64_t> ticket,
                                                             std::chrono::steady_clock::time_point deadline) {
  // A free slot is taken at once, without arming the timer.
  if (auto guard = try_take_slot()) co_return SlotWait{std::move(guard), {}};
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Tested before the deadline, so a superseded switch returns the empty SlotWait, with no
    // error, even after its time ran out.
    if (ticket && latest_switch().load() != *ticket) co_return SlotWait{};
    if (std::chrono::steady_clock::now() >= deadline) co_return SlotWait{std::nullopt, kSlotBusy};
    pause.expires_after(100ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    if (auto guard = try_take_slot()) co_return SlotWait{std::move(guard), {}};
  }
}

boost::asio::awaitable<quorvelin_core::Result<ConfigurationGuard>> acquire_configuration_operation() {
  using R = quorvelin_core::Result<ConfigurationGuard>;
  auto wait = co_await wait_for_configuration_slot(std::nullopt, deadline_from_now());
  if (wait.guard) co_return R::success(std::move(*wait.guard));
  // Without a ticket the wait ends with a guard or kSlotBusy; kSlotWaitFailed covers any empty
  // error.
  co_return R::failure(wait.error.empty() ? std::string(kSlotWaitFailed) : wait.error);
}

boost::asio::awaitable<SlotWait> acquire_switch_slot(uint64_t ticket) {
  co_return co_await wait_for_configuration_slot(ticket, deadline_from_now());
}

void set_slot_wait_for_tests(std::optional<std::chrono::milliseconds> wait) {
  // nullopt restores the 15000 ms default.
  slot_wait_ms.store(wait ? wait->count() : 15000);
}

}  // namespace qv::app::connection
