#pragma once
// Runs an awaitable under a time limit. When the limit passes first the
// operation is cancelled, awaited until it has unwound, and the answer is
// empty (callers drop what the operation was working on).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace qc::reality {

template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(std::chrono::nanoseconds limit,
                                                       boost::asio::awaitable<T> operation) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto wrapped = [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(op));
  };
  auto [order, fault, result, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, wrapped(std::move(operation)), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The timer fired first: whatever the cancelled operation answered is moot.
  if (order[0] == 1 && !timer_error) co_return std::nullopt;
  if (fault) std::rethrow_exception(fault);
  co_return std::move(result);
}

}  // namespace qc::reality
