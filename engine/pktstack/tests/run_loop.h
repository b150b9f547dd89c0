#pragma once
// Runs coroutines to completion on a private event loop, for tests.

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qc::pktstack::test {

// Runs `task` (an awaitable) until it completes, at most `limit`, and returns its value.
template <class T>
std::optional<T> run(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) {
    io.restart();  // run_for leaves the loop stopped once it ran out of work
    io.run_for(std::chrono::milliseconds(10));
  }
  if (error) std::rethrow_exception(error);
  return result;
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace qc::pktstack::test
