#pragma once
// What one connection's relay is doing: when a read or a write last completed,
// which writes are under way, whether the closing steps have begun. The
// relay's watchdog reads it for the idle limit, and the admission reads it at
// the session bound. For the admission a session is quiet only when it is
// quiet both ways: the relay runs with nothing in flight in either direction
// or in the stack, and quiet since the later of its last completed read or
// write and the client's last segment of its own (a keep-alive probe counts:
// an interactive session that keeps itself alive that way is live to its
// user). Used on the data plane's loop only.

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "pktstack/tcp.h"
#include "tun/admission.h"

namespace qc::tun {

class RelayActivity final : public EvictableSession {
 public:
  Clock::time_point last = Clock::now();               // a read or a write last completed
  std::optional<Clock::time_point> up_busy, down_busy;  // a write (or the outbound's half-close) under way since
  bool finishing = false;                               // the outbound ended: the closing steps bound themselves

  std::optional<Clock::time_point> quiet_since() const override {
    if (!stack_ || evicted_ || finishing || up_busy || down_busy) return std::nullopt;
    const auto settled = stack_->settled_since();
    if (!settled) return std::nullopt;
    return std::max(last, *settled);
  }
  // Ends the relay as idle through its watchdog.
  void evict() override {
    evicted_ = true;
    if (watchdog_) watchdog_->cancel();
  }
  bool evicted() const noexcept { return evicted_; }

  // The relay over `stack` runs and `watchdog` is its idle timer; until detach().
  void attach(const pktstack::TcpStream& stack, boost::asio::steady_timer& watchdog) {
    stack_ = &stack;
    watchdog_ = &watchdog;
  }
  void detach() noexcept {
    stack_ = nullptr;
    watchdog_ = nullptr;
  }

 private:
  const pktstack::TcpStream* stack_ = nullptr;
  boost::asio::steady_timer* watchdog_ = nullptr;
  bool evicted_ = false;
};

}  // namespace qc::tun
