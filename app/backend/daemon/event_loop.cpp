/*
 * Runs posted tasks and timers on one thread, which the constructor starts. post, post_after and
 * cancel only touch the queues under mutex_ and then wake the condition variable. run() takes one
 * item at a time and releases the lock while the item runs, so a task can post more work. stop()
 * sets stopping_, after which posts are dropped, and joins the thread unless it is called from the
 * loop itself.
 */
#include "app/backend/daemon/event_loop.h"

namespace qv::app::daemon {

EventLoop::EventLoop() { thread_ = std::thread([this] { run(); }); }

EventLoop::~EventLoop() { stop(); }

void EventLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Called from one of its own tasks, the loop only stops taking work; its
  // owner, on another thread, joins it.
  if (thread_.joinable() && !on_loop_thread()) thread_.join();
}

void EventLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

uint64_t EventLoop::post_after(std::chrono::milliseconds delay, Task task) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = ++next_timer_;
    // The id is drawn even while stopping, but nothing is stored, so cancelling it later finds
    // nothing.
    if (stopping_) return id;
    timers_.emplace(std::make_pair(std::chrono::steady_clock::now() + delay, id), std::move(task));
  }
  wake_.notify_all();
  return id;
}

void EventLoop::cancel(uint64_t timer) {
  std::lock_guard lock(mutex_);
  // This is a linear scan because the map is ordered by deadline first; an unknown or
  // already-fired id is ignored.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == timer) {
      timers_.erase(it);
      return;
    }
  }
}

void EventLoop::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    // Due timers come first and each pass runs a single item, so a burst of posted tasks holds a
    // due timer back by at most one task.
    if (!timers_.empty() && timers_.begin()->first.first <= now) {
      Task task = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (timers_.empty()) {
      wake_.wait(lock);
    } else {
      // A new post, or an earlier timer, wakes the wait early and the loop recomputes; a spurious
      // wake just goes round again.
      wake_.wait_until(lock, timers_.begin()->first.first);
    }
  }
}

}  // namespace qv::app::daemon
