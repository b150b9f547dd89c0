#pragma once
// Runs one coroutine on a test's event loop until it ends or a time limit
// passes, so a test whose peer never answers fails instead of hanging the run;
// or runs the loop until a condition holds, for as long as it makes progress.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qc::testing {

namespace detail {

struct RunState {
  bool done = false;
  std::exception_ptr fault;
};

template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> operation, std::shared_ptr<std::optional<T>> into) {
  into->emplace(co_await std::move(operation));
}

// Spawns `operation` on `io` and runs the loop until it ended or `limit`
// passed. The state is shared with the completion, so an operation that ends
// after the limit (when the caller runs the loop again) writes nowhere stale.
// Returns whether it ended; a fault it threw is rethrown.
inline bool drive(boost::asio::io_context& io, boost::asio::awaitable<void> operation,
                  std::chrono::nanoseconds limit) {
  auto state = std::make_shared<RunState>();
  boost::asio::co_spawn(io, std::move(operation), [state](std::exception_ptr fault) {
    state->done = true;
    state->fault = fault;
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!state->done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    // A loop that ran out of work stays stopped until restarted; the operation
    // may be waiting for another thread to post to it.
    if (io.stopped()) io.restart();
    const auto slice = std::min<std::chrono::nanoseconds>(end - now, std::chrono::milliseconds(50));
    if (io.run_one_for(slice) == 0 && io.stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (state->fault) std::rethrow_exception(state->fault);
  return true;
}

}  // namespace detail

// Runs `operation` on `io` until it ends, at most `limit`, and returns its
// value; nothing when the limit passed first. A fault it threw is rethrown.
// `io` may have run before and may run again afterwards.
template <class T>
std::optional<T> run_with_limit(boost::asio::io_context& io, boost::asio::awaitable<T> operation,
                                std::chrono::nanoseconds limit) {
  auto result = std::make_shared<std::optional<T>>();
  if (!detail::drive(io, detail::keep_result(std::move(operation), result), limit)) return std::nullopt;
  return std::move(*result);
}

// The same for an operation without a value: whether it ended in time.
inline bool run_with_limit(boost::asio::io_context& io, boost::asio::awaitable<void> operation,
                           std::chrono::nanoseconds limit) {
  return detail::drive(io, std::move(operation), limit);
}

// Runs `io`'s handlers until `done()` holds (asked at least every 50 ms) and
// gives up only once no handler has run for `quiet`: the work is stuck, not
// slow, so a busy machine makes this take longer, never fail. Whether `done()`
// holds at the end. `io` may have run before and may run again afterwards.
template <class Done>
bool run_until(boost::asio::io_context& io, Done done, std::chrono::nanoseconds quiet = std::chrono::seconds(10)) {
  auto last_progress = std::chrono::steady_clock::now();
  while (!done()) {
    if (io.stopped()) io.restart();
    if (io.run_one_for(std::chrono::milliseconds(50)) > 0) {
      last_progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_progress > quiet) {
      return done();
    } else if (io.stopped()) {
      // Out of work: another thread may still post some.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

}  // namespace qc::testing
