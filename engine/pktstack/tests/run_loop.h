#pragma once
// Runs coroutines to completion on a private event loop, for tests.

#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_with_limit.h"

namespace qc::pktstack::test {

// Runs `task` (an awaitable) until it completes, at most `limit`, and returns its value.
template <class T>
std::optional<T> run(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return qc::testing::run_with_limit(io, std::move(task), limit);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace qc::pktstack::test
