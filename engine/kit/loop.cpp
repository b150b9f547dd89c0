/*
 * Handles share a state whose context pointer is cleared when the loop finishes. Post and spawn
 * read that pointer under the state's mutex, so no work is queued after finish(). Loop runs an
 * io_context on its own thread. invoke's wait polls, so a call still queued at the finish is
 * dropped instead of waited on forever.
 */
#include "kit/loop.h"

#include <chrono>

#include <pthread.h>

namespace qc::kit {

bool LoopHandle::spawn(boost::asio::awaitable<void> task) const {
  // Started from inside the loop so the coroutine's first steps run there.
  return post([task = std::move(task), this_state = state_]() mutable {
    std::unique_lock lock(this_state->mutex);
    if (!this_state->context) return;
    auto& context = *this_state->context;
    // Released before co_spawn: the mutex is not recursive, and code started by co_spawn may lock
    // it again through a handle.
    lock.unlock();
    boost::asio::co_spawn(context, std::move(task), boost::asio::detached);
  });
}

bool LoopHandle::running_in_this_thread() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->context && state_->context->get_executor().running_in_this_thread();
}

bool LoopHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->context == nullptr;
}

bool LoopHandle::wait_invoked(detail::InvokeCall& call) const {
  using Phase = detail::InvokeCall::Phase;
  // How often a queued call looks whether its loop has finished meanwhile.
  constexpr auto kFinishCheck = std::chrono::milliseconds(25);
  std::unique_lock lock(call.mutex);
  for (;;) {
    if (call.phase == Phase::done) {
      if (call.fault) std::rethrow_exception(call.fault);
      return true;
    }
    // Only a call still queued can be dropped; a running one is waited for. The phase changes
    // under call.mutex, so the posted work's begin() then sees dropped and skips the work.
    if (call.phase == Phase::queued && is_finished()) {
      call.phase = Phase::dropped;
      return false;
    }
    call.settled.wait_for(lock, kFinishCheck);
  }
}

LoopLifetime::LoopLifetime(boost::asio::io_context& context)
    : state_(std::make_shared<detail::LoopHandleState>()) {
  state_->context = &context;
}

void LoopLifetime::finish() {
  std::lock_guard lock(state_->mutex);
  state_->context = nullptr;
}

Loop::Loop(std::string thread_name)
    : lifetime_(context_), work_(context_.get_executor()) {
  thread_ = std::thread([this, name = std::move(thread_name)] {
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
    context_.run();
    lifetime_.finish();
  });
}

Loop::~Loop() {
  stop();
  join();
}

void Loop::stop() {
  lifetime_.finish();
  work_.reset();
  context_.stop();
}

void Loop::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // destroyed from its own thread: cannot wait for itself
    return;
  }
  thread_.join();
}

}  // namespace qc::kit
