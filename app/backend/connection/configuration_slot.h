#pragma once
// The single connection-configuration slot: one connect, route-mode,
// exit-country or AI-exit change at a time. Waiters try every 100 ms for at
// most 15 s, on the application's loop (a timer, never a sleeping thread).
// The guard is the proof of holding the slot; it releases the slot when it
// goes away (and may be handed to a background task).
//
// Switch tickets let a burst of exit-country changes collapse onto the last
// one: a waiter with a ticket gives up once a newer ticket has been drawn.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/core/result.h"

namespace qv::app::connection {

inline constexpr const char* kSlotBusy = "正在应用连接设置，请稍候";
inline constexpr const char* kSlotWaitFailed = "连接设置等待任务失败";

class ConfigurationGuard {
 public:
  ConfigurationGuard(ConfigurationGuard&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ConfigurationGuard& operator=(ConfigurationGuard&&) = delete;
  ConfigurationGuard(const ConfigurationGuard&) = delete;
  ~ConfigurationGuard() { release(); }
  void release();

 private:
  friend std::optional<ConfigurationGuard> try_take_slot();
  ConfigurationGuard() = default;
  bool held_ = true;
};

// The slot is taken (the status poll leaves the session alone meanwhile).
std::atomic<bool>& configuration_busy();
// The newest switch ticket.
std::atomic<uint64_t>& latest_switch();

// One compare-and-swap; the guard when the slot was free.
std::optional<ConfigurationGuard> try_take_slot();

struct SlotWait {
  std::optional<ConfigurationGuard> guard;  // none: a newer switch ticket was drawn
  std::string error;                         // non-empty: the wait failed
};

// With a ticket the wait gives up (no guard, no error) once a newer ticket exists.
boost::asio::awaitable<SlotWait> wait_for_configuration_slot(std::optional<uint64_t> ticket,
                                                             std::chrono::steady_clock::time_point deadline);

// 15 s from now, no ticket: a guard or the failure text.
boost::asio::awaitable<quorvelin_core::Result<ConfigurationGuard>> acquire_configuration_operation();
// 15 s from now with a ticket.
boost::asio::awaitable<SlotWait> acquire_switch_slot(uint64_t ticket);

// How long waiters wait; tests shorten it.
void set_slot_wait_for_tests(std::optional<std::chrono::milliseconds> wait);

}  // namespace qv::app::connection
