#pragma once
// Runs an awaitable under a time limit. When the limit passes first, the
// operation is cancelled and awaited until it has unwound, and the result
// says TimedOut. A result the operation produced is never dropped, even when
// the limit passed at the same moment. Other faults propagate.

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/expected.h"

namespace qc::kit {

struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> run_to_optional(boost::asio::awaitable<T> operation) {
  co_return std::optional<T>(co_await std::move(operation));
}
inline boost::asio::awaitable<std::optional<std::monostate>> run_to_optional(boost::asio::awaitable<void> operation) {
  co_await std::move(operation);
  co_return std::optional<std::monostate>(std::monostate());
}
}  // namespace detail

template <class T>
boost::asio::awaitable<Expected<T, TimedOut>> with_timeout(std::chrono::nanoseconds limit,
                                                          boost::asio::awaitable<T> operation) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, fault, result, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::run_to_optional(std::move(operation)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!fault) {
    if constexpr (std::is_void_v<T>) {
      co_return Expected<void, TimedOut>();
    } else {
      co_return Expected<T, TimedOut>(std::move(*result));
    }
  }
  // The timer fired (it was not itself cancelled) before the operation ended.
  if (order[0] == 1 && !timer_error) co_return unexpected(TimedOut{});
  std::rethrow_exception(fault);
}

}  // namespace qc::kit
