#pragma once
// Awaiting, from a coroutine on a kit loop, what other threads finish:
//
//   co_await until_done<R>(start)  runs start(done) and resumes with the value
//                                  done(R) receives; done may run on any
//                                  thread, once (a second call is ignored)
//   co_await on_workers(work)      runs work() on the blocking pool and resumes
//                                  with its result (or its exception)
//
// Both resume on the coroutine's own executor. When that loop ends first, the
// coroutine is destroyed where it waits and never resumes.
//
// A rule for every coroutine of the application: g++ 12 destroys twice a
// temporary made by aggregate initialisation (a braced struct, a lambda with
// captures) that has a destructor to run and lives in a full expression
// holding a co_await: `co_await ask(command::Start{cfg})` frees the profile
// twice. Name such a value in a statement of its own first. Lambdas that
// capture only references and plain values are safe; the helpers here build
// their own capturing lambdas outside any co_await.
//
//   block_on(body)                 runs a coroutine on the application's loop
//                                  and waits for it: for tests, probes and
//                                  other threads that may block; never on the
//                                  loop itself

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/backend/tasks/app_loop.h"
#include "kit/wait_op.h"

namespace qv::app {

namespace detail {

template <class R>
boost::asio::awaitable<R> await_done(std::function<void(std::function<void(R)>)> start) {
  constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [error, value] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code,
                                                                                    std::optional<R>)>(
      [&start](auto handler) {
        auto op = qc::kit::detail::make_wait_op<std::optional<R>>(std::move(handler), {});
        if (!op) return;  // the loop is ending: the coroutine goes with it
        start(std::function<void(R)>([op](R result) {
          op->try_complete([&result](auto&) { return std::make_tuple(std::optional<R>(std::move(result))); });
        }));
      },
      token);
  if (error || !value) throw boost::system::system_error(error ? error : boost::asio::error::operation_aborted);
  co_return std::move(*value);
}

}  // namespace detail

template <class R, class Start>
boost::asio::awaitable<R> until_done(Start start) {
  return detail::await_done<R>(std::function<void(std::function<void(R)>)>(std::move(start)));
}

namespace detail {

// What a pool job gives back: its value, or what it threw.
template <class R>
using WorkOutcome = std::variant<std::exception_ptr, std::conditional_t<std::is_void_v<R>, std::monostate, R>>;

// The start function of until_done for `work` on the blocking pool (the work
// is shared: pool jobs are copied, and a move-only body travels too).
template <class F>
auto pool_start(F work) {
  using R = std::invoke_result_t<F&>;
  return [shared = std::make_shared<F>(std::move(work))](std::function<void(WorkOutcome<R>)> done) {
    blocking_pool().post([shared, done] {
      std::optional<WorkOutcome<R>> outcome;
      try {
        if constexpr (std::is_void_v<R>) {
          (*shared)();
          outcome.emplace(std::in_place_index<1>);
        } else {
          outcome.emplace(std::in_place_index<1>, (*shared)());
        }
      } catch (...) {
        outcome.emplace(std::in_place_index<0>, std::current_exception());
      }
      done(std::move(*outcome));
    });
  };
}

}  // namespace detail

namespace detail {

template <class R>
  requires(!std::is_void_v<R>)
boost::asio::awaitable<R> unwrap(boost::asio::awaitable<WorkOutcome<R>> pending) {
  auto outcome = co_await std::move(pending);
  if (outcome.index() == 0) std::rethrow_exception(std::get<0>(outcome));
  co_return std::move(std::get<1>(outcome));
}

template <class R>
  requires std::is_void_v<R>
boost::asio::awaitable<void> unwrap(boost::asio::awaitable<WorkOutcome<void>> pending) {
  auto outcome = co_await std::move(pending);
  if (outcome.index() == 0) std::rethrow_exception(std::get<0>(outcome));
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_workers(F work) {
  using R = std::invoke_result_t<F&>;
  return detail::unwrap<R>(until_done<detail::WorkOutcome<R>>(detail::pool_start(std::move(work))));
}

template <class T>
T block_on(boost::asio::awaitable<T> body) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(app_executor(), std::move(body), [&promise](std::exception_ptr fault, auto... value) {
    if (fault) return promise.set_exception(fault);
    if constexpr (sizeof...(value) == 0) {
      promise.set_value();
    } else {
      promise.set_value(std::move(value)...);
    }
  });
  return future.get();
}

}  // namespace qv::app
