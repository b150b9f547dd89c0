#pragma once
// A periodic tick. The first tick is immediate; ticks missed while nobody
// waited are skipped, and the next one falls on the original schedule.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qc::kit {

class Interval {
 public:
  Interval(boost::asio::any_io_executor executor, std::chrono::nanoseconds period);

  // Completes at the next tick (throws operation_aborted when cancelled,
  // without consuming the tick).
  boost::asio::awaitable<void> tick();
  // The next tick comes one period from now.
  void reset();
  std::chrono::nanoseconds period() const noexcept { return period_; }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace qc::kit
