/*
 * Keeps each spawned coroutine in a shared State keyed by id, with its own cancellation signal.
 * When a task's completion handler runs, its entry moves to a finished queue. Joiners take exits
 * from that queue in end order, or wait in join_waiters. Once nothing runs and nothing is left,
 * waiting joiners get an empty optional. The completion handler holds the shared State rather than
 * the TaskSet.
 */
#include "kit/task_set.h"

#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/panic_message.h"

namespace qc::kit {
namespace {

// Adapts a void body to the failure-text form so both spawn overloads share one path. A fault
// thrown by the body propagates past the co_return.
boost::asio::awaitable<std::optional<std::string>> without_failure(boost::asio::awaitable<void> body) {
  co_await std::move(body);
  co_return std::nullopt;
}

}  // namespace

TaskSet::TaskSet(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  // Copied into State so on_exit can post the signal's release to the same executor.
  state_->executor = executor_;
}

TaskSet::~TaskSet() { abort_all(); }

TaskId TaskSet::spawn(std::string name, boost::asio::awaitable<void> body) {
  return spawn(std::move(name), without_failure(std::move(body)));
}

TaskId TaskSet::spawn(std::string name, boost::asio::awaitable<std::optional<std::string>> body) {
  TaskId id;
  boost::asio::cancellation_slot slot;
  {
    std::lock_guard lock(state_->mutex);
    // Ids start at 1 and only grow, so no id is reused within one set.
    id = state_->next_id++;
    Running& entry = state_->running[id];
    entry.name = std::move(name);
    entry.signal = std::make_unique<boost::asio::cancellation_signal>();
    slot = entry.signal->slot();
  }
  boost::asio::co_spawn(
      executor_, std::move(body),
      boost::asio::bind_cancellation_slot(
          slot, [state = state_, id](std::exception_ptr fault, std::optional<std::string> failure) {
            state->on_exit(id, fault, std::move(failure));
          }));
  return id;
}

void TaskSet::abort(TaskId id) {
  boost::asio::cancellation_signal* signal = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->running.find(id);
    // Unknown ids, already-ended ids and repeated aborts are ignored, so each task's signal is
    // emitted at most once.
    if (it == state_->running.end() || it->second.abort_requested) return;
    it->second.abort_requested = true;
    signal = it->second.signal.get();
  }
  // Emitted outside the lock: cancelling a wait may complete it at once. The
  // entry (and its signal) is only erased by the task's own completion, which
  // cannot run while we are on the loop's thread here.
  signal->emit(boost::asio::cancellation_type::terminal);
}

void TaskSet::abort_all() {
  // Ids are collected first because abort() takes the mutex itself, and emitting may end tasks,
  // which erases them from running.
  std::vector<TaskId> ids;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, entry] : state_->running) ids.push_back(id);
  }
  for (TaskId id : ids) abort(id);
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size() + state_->finished.size();
}

boost::asio::awaitable<std::optional<TaskExit>> TaskSet::join_next() {
  co_return co_await async_join_next(boost::asio::use_awaitable);
}

void TaskSet::discard_finished() {
  std::lock_guard lock(state_->mutex);
  state_->finished.clear();
}

boost::asio::awaitable<void> TaskSet::abort_and_wait() {
  abort_all();
  for (;;) {
    // join_next yields nothing only once no task runs and none is left unjoined.
    std::optional<TaskExit> exit = co_await join_next();
    if (!exit) break;
  }
  co_return;
}

std::optional<TaskExit> TaskSet::State::take_finished() {
  if (finished.empty()) return std::nullopt;
  TaskExit exit = std::move(finished.front());
  finished.pop_front();
  return exit;
}

void TaskSet::State::on_exit(TaskId id, std::exception_ptr fault, std::optional<std::string> failure) {
  std::lock_guard lock(mutex);
  auto it = running.find(id);
  if (it == running.end()) return;
  TaskExit exit;
  exit.id = id;
  exit.name = std::move(it->second.name);
  if (fault) {
    // A task counts as Aborted only when it ended by a fault after an abort. One that returned
    // normally despite the abort keeps the default Completed status.
    if (it->second.abort_requested) {
      exit.status = TaskExit::Status::Aborted;
    } else {
      exit.status = TaskExit::Status::Panicked;
      exit.panic = panic_message(fault);
    }
  } else {
    exit.failure = std::move(failure);
  }
  // The spawn machinery still holds the signal's slot while this completion
  // runs; release the signal only after the task has fully unwound.
  boost::asio::post(executor, [signal = std::move(it->second.signal)] {});
  running.erase(it);
  finished.push_back(std::move(exit));
  // Hands finished exits to waiting joiners, first come first served, until either the exits or
  // the joiners run out.
  while (!finished.empty() &&
         detail::complete_one<std::optional<TaskExit>>(join_waiters, [&](auto&) { return std::make_tuple(take_finished()); })) {
  }
  // With nothing left to run, every other waiter learns the set is empty.
  if (running.empty() && finished.empty()) {
    while (detail::complete_one<std::optional<TaskExit>>(join_waiters, [](auto&) {
      return std::make_tuple(std::optional<TaskExit>());
    })) {
    }
  }
}

}  // namespace qc::kit
