#pragma once
// Runs a coroutine on a fresh io_context, bounded in time, and reports faults.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_with_limit.h"

// ASSERT_* cannot leave a coroutine; these record the failure and co_return.
#define CO_ASSERT_TRUE(condition)                        \
  if (!(condition)) {                                    \
    ADD_FAILURE() << "expected true: " #condition;       \
    co_return;                                           \
  }
#define CO_ASSERT_FALSE(condition) CO_ASSERT_TRUE(!(condition))

namespace qc::kit::testing {

using namespace std::chrono_literals;

// Runs `body()` (returning awaitable<void>) to completion on `context`.
template <class F>
void run_on(boost::asio::io_context& context, F body, std::chrono::seconds limit = std::chrono::seconds(20)) {
  ASSERT_TRUE(qc::testing::run_with_limit(context, body(), limit)) << "coroutine did not finish in time";
}

template <class F>
void run(F body, std::chrono::seconds limit = std::chrono::seconds(20)) {
  boost::asio::io_context context;
  run_on(context, std::move(body), limit);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Sets a flag when destroyed: shows that a coroutine frame unwound.
struct UnwindFlag {
  bool* flag;
  ~UnwindFlag() { *flag = true; }
};

}  // namespace qc::kit::testing
