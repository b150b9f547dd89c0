#include "prepare/abortable_task.h"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace qc::prepare {

AbortHandle AbortHandle::spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  AbortHandle handle;
  handle.executor_ = executor;
  handle.state_ = std::make_shared<State>();
  // The completion keeps the state (and so the signal the task is bound to)
  // alive until the task has ended.
  boost::asio::co_spawn(executor, std::move(task),
                        boost::asio::bind_cancellation_slot(handle.state_->signal.slot(),
                                                            [state = handle.state_](std::exception_ptr) {
                                                              std::lock_guard guard(state->lock);
                                                              state->done = true;
                                                            }));
  return handle;
}

void AbortHandle::abort() const {
  if (!state_) return;
  // The signal belongs to the task's loop: emit it there.
  boost::asio::post(executor_, [state = state_] {
    {
      std::lock_guard guard(state->lock);
      if (state->done) return;
    }
    state->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool AbortHandle::finished() const {
  if (!state_) return true;
  std::lock_guard guard(state_->lock);
  return state_->done;
}

}  // namespace qc::prepare
