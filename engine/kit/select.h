#pragma once
// Waiting on several operations at once without losing data.
//
// `race(executor, op1, op2, ...)` starts every operation, waits for the first
// to finish, cancels the others and waits for them too, then yields the
// completion order and EVERY operation's result. An operation is a deferred
// asynchronous operation (e.g. `timer.async_wait(deferred)`) or an awaitable,
// which runs as a task of its own (its result: the task's fault, then its
// value). Each operation completes on `executor` (the caller's loop). A losing
// operation may still have finished successfully before its cancellation
// reached it: callers must look at every result, not only the first.
//
// `race_until(executor, ends, op1, ...)` is the same race where not every
// finished operation ends it: `ends(results...)` of the finished one returns
// terminal cancellation for the others when it ends the race, none when the
// others go on (a relay direction that passed on its end of stream).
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
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qc::kit {

namespace detail {

template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};

// An operation of the race, completing on `executor`. An awaitable becomes a
// task spawned there, which completes there by itself (and whose deferred
// start can only be moved, so it is not wrapped).
template <class Executor, class Op>
auto race_operation(const Executor& executor, Op&& op) {
  if constexpr (is_awaitable<std::decay_t<Op>>::value) {
    return boost::asio::co_spawn(executor, std::forward<Op>(op), boost::asio::deferred);
  } else {
    return boost::asio::bind_executor(executor, std::forward<Op>(op));
  }
}

}  // namespace detail

template <class Executor, class Ends, class... Ops>
auto race_until(const Executor& executor, Ends ends, Ops&&... ops) {
  return boost::asio::experimental::make_parallel_group(detail::race_operation(executor, std::forward<Ops>(ops))...)
      .async_wait(std::move(ends), boost::asio::use_awaitable);
}

template <class Executor, class... Ops>
auto race(const Executor& executor, Ops&&... ops) {
  return race_until(executor, boost::asio::experimental::wait_for_one(), std::forward<Ops>(ops)...);
}

// A uniformly drawn number below `bound` (bound > 0); per-thread generator.
inline std::size_t random_below(std::size_t bound) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, bound - 1)(generator);
}

}  // namespace qc::kit
