#include "app/backend/connection/configuration_slot.h"

#include <atomic>
#include <thread>

#include "app/backend/connection/helper_link.h"

namespace qv::app::connection {
namespace {

using namespace std::chrono_literals;
std::atomic<int64_t> slot_wait_ms{15000};

std::chrono::steady_clock::time_point deadline_from_now() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(slot_wait_ms.load());
}

}  // namespace

void ConfigurationGuard::release() {
  if (held_) configuration_busy().store(false);
  held_ = false;
}

std::optional<ConfigurationGuard> try_take_slot() {
  bool expected = false;
  if (!configuration_busy().compare_exchange_strong(expected, true)) return std::nullopt;
  return ConfigurationGuard();
}

SlotWait wait_for_configuration_slot(std::optional<uint64_t> ticket, std::chrono::steady_clock::time_point deadline) {
  if (auto guard = try_take_slot()) return {std::move(guard), {}};
  for (;;) {
    if (ticket && latest_switch().load() != *ticket) return {};
    if (std::chrono::steady_clock::now() >= deadline) return {std::nullopt, kSlotBusy};
    std::this_thread::sleep_for(100ms);
    if (auto guard = try_take_slot()) return {std::move(guard), {}};
  }
}

quorvelin_core::Result<ConfigurationGuard> acquire_configuration_operation() {
  using R = quorvelin_core::Result<ConfigurationGuard>;
  auto wait = wait_for_configuration_slot(std::nullopt, deadline_from_now());
  if (wait.guard) return R::success(std::move(*wait.guard));
  return R::failure(wait.error.empty() ? std::string(kSlotWaitFailed) : wait.error);
}

SlotWait acquire_switch_slot(uint64_t ticket) { return wait_for_configuration_slot(ticket, deadline_from_now()); }

void set_slot_wait_for_tests(std::optional<std::chrono::milliseconds> wait) {
  slot_wait_ms.store(wait ? wait->count() : 15000);
}

}  // namespace qv::app::connection
