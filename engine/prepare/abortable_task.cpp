#include "prepare/abortable_task.h"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace qc::prepare {
namespace {

// Marks the task ended when its frame goes: on completion, or when the loop
// is destroyed with the task still suspended. After that nothing may be
// posted to the loop on the task's behalf.
template <class State>
boost::asio::awaitable<void> guarded(std::shared_ptr<State> state, boost::asio::awaitable<void> task) {
  struct Ended {
    std::shared_ptr<State> state;
    ~Ended() {
      std::lock_guard guard(state->lock);
      state->done = true;
    }
  } ended{state};
  co_await std::move(task);
}

}  // namespace

AbortHandle AbortHandle::spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  AbortHandle handle;
  handle.executor_ = executor;
  handle.state_ = std::make_shared<State>();
  // The completion also keeps the signal the task is bound to alive until
  // the spawn machinery has let go of it.
  boost::asio::co_spawn(executor, guarded(handle.state_, std::move(task)),
                        boost::asio::bind_cancellation_slot(handle.state_->signal.slot(),
                                                            [state = handle.state_](std::exception_ptr) {}));
  return handle;
}

void AbortHandle::abort() const {
  if (!state_) return;
  // Posting under the lock: while the task's frame exists its loop exists.
  std::lock_guard guard(state_->lock);
  if (state_->done) return;
  // The signal belongs to the task's loop: emit it there.
  boost::asio::post(executor_, [state = state_] {
    {
      std::lock_guard inner(state->lock);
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
