#pragma once
// Waiting on several operations at once without losing data.
//
// `race(executor, op1, op2, ...)` starts every operation (each given as a deferred
// operation, e.g. `timer.async_wait(deferred)` or `co_spawn(ex, f(), deferred)`),
// waits for the first to finish, cancels the others and waits for them too,
// then yields the completion order and EVERY operation's result. Each
// operation completes on `executor` (the caller's loop). A losing
// operation may still have finished successfully before its cancellation
// reached it: callers must look at every result, not only the first.
//
// Prefer waits that hand nothing over (a channel's async_wait_ready, a
// watch's async_changed, a socket's wait for readability) followed by a
// non-blocking take; a losing wait then holds nothing. Keep at most one
// outstanding read per direction of a stream.
//
// Kit waits complete on their waiter's executor; handed straight to
// make_parallel_group they have none, so use race (which binds one) or
// boost::asio::bind_executor — the kit refuses executor-less handlers at compile time.
//
// Where several sources are ready at once the first in argument order tends
// to win; `random_below` lets a loop draw a fresh starting source each pass.

#include <cstddef>
#include <random>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qc::kit {

template <class Executor, class... Ops>
auto race(const Executor& executor, Ops&&... ops) {
  return boost::asio::experimental::make_parallel_group(
             boost::asio::bind_executor(executor, std::forward<Ops>(ops))...)
      .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
}

// A uniformly drawn number below `bound` (bound > 0); per-thread generator.
inline std::size_t random_below(std::size_t bound) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, bound - 1)(generator);
}

}  // namespace qc::kit
