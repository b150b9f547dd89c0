/*
 * Ticks fall on fixed multiples of the period after construction, each one awaited through a
 * steady_timer set to an absolute deadline.
 */
#include "kit/interval.h"

#include <boost/asio/use_awaitable.hpp>

namespace qc::kit {

Interval::Interval(boost::asio::any_io_executor executor, std::chrono::nanoseconds period)
    : timer_(std::move(executor)),
      period_(period > std::chrono::nanoseconds::zero() ? period : std::chrono::nanoseconds(1)),
      next_(std::chrono::steady_clock::now()) {}

boost::asio::awaitable<void> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  const auto now = std::chrono::steady_clock::now();
  next_ += period_;
  // Skips missed ticks: with period 10, next_ at 100 and now 135, next_ becomes 110 and then
  // 110+10*(25/10+1)=140.
  if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
}

void Interval::reset() { next_ = std::chrono::steady_clock::now() + period_; }

}  // namespace qc::kit
