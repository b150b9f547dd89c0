#pragma once
// A set of named tasks (coroutines) on one event loop: spawn, abort one or
// all, join the next to end, or abort everything and wait. A fault thrown out
// of a task becomes text (see panic_message). Destroying the set aborts the
// tasks still running. Use a TaskSet from its loop's thread only.

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include "kit/wait_op.h"

namespace qc::kit {

using TaskId = std::uint64_t;

// How one task ended.
struct TaskExit {
  enum class Status {
    Completed,  // the body returned
    Panicked,   // a fault escaped the body; `panic` holds its text
    Aborted,    // aborted before it finished
  };
  TaskId id = 0;
  std::string name;
  Status status = Status::Completed;
  std::optional<std::string> failure;  // the body's own failure text, if it returned one
  std::optional<std::string> panic;    // the fault's text (at most 200 characters)
};

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  // Starts `body`; it returns an optional failure text.
  TaskId spawn(std::string name, boost::asio::awaitable<std::optional<std::string>> body);
  // Starts `body`, which has no failure text of its own.
  TaskId spawn(std::string name, boost::asio::awaitable<void> body);

  // Requests the task to stop (its current wait is cancelled and it unwinds).
  void abort(TaskId id);
  void abort_all();

  // Tasks started and not yet joined.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Completes with void(error_code, std::optional<TaskExit>): the next task
  // to end, or nothing when the set holds no task; operation_aborted when cancelled.
  template <class Token>
  auto async_join_next(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<TaskExit>)>(
        [state = state_](auto handler) {
          auto op = detail::make_wait_op<std::optional<TaskExit>>(std::move(handler), state);
          if (!op) return;
          std::lock_guard lock(state->mutex);
          if (!state->finished.empty() || state->running.empty()) {
            op->try_complete([&](auto&) { return std::make_tuple(state->take_finished()); });
          } else {
            state->join_waiters.push_back(std::move(op));
          }
        },
        token);
  }
  boost::asio::awaitable<std::optional<TaskExit>> join_next();

  // Forgets the ends of finished tasks that nobody joined. A set whose owner
  // never joins (its tasks report through other means) calls it now and then,
  // or every ended task stays recorded for the set's lifetime.
  void discard_finished();

  // Aborts every task and waits until all have ended; their exits are discarded.
  boost::asio::awaitable<void> abort_and_wait();

 private:
  struct Running {
    std::string name;
    std::unique_ptr<boost::asio::cancellation_signal> signal;
    bool abort_requested = false;
  };
  struct State : detail::WaitOwner {
    std::map<TaskId, Running> running;
    std::deque<TaskExit> finished;
    detail::WaitQueue join_waiters;
    TaskId next_id = 1;
    boost::asio::any_io_executor executor;
    std::optional<TaskExit> take_finished();
    void on_exit(TaskId id, std::exception_ptr fault, std::optional<std::string> failure);
  };

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace qc::kit
