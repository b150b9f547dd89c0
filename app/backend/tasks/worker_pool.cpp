/*
 * Runs posted jobs on threads started on demand. post queues a job and either wakes an idle worker
 * or starts a new one. Each worker takes jobs in order, waits up to idle_exit_ when the queue is
 * empty, and ends on timeout, leaving its id in finished_ for the next post to join. The
 * destructor sets stopping_ and joins every thread; each one empties the queue before it stops.
 */
#include "app/backend/tasks/worker_pool.h"

#include <algorithm>

namespace qv::app {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(std::max<size_t>(1, max_threads)), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  // Join threads that already ended, so the list stays short.
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
  // With one idle worker and two queued jobs, a new thread starts. Once max_threads_ are live, the
  // job waits in the queue for a busy worker to take it.
  if (idle_ >= queue_.size() || live_ >= max_threads_) {
    wake_.notify_one();
    return;
  }
  ++live_;
  threads_.emplace_back([this] { run(); });
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woke = wake_.wait_for(lock, idle_exit_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woke) {
      // Idle long enough: end this thread; the next post joins it.
      finished_.push_back(std::this_thread::get_id());
      break;
    }
  }
  --live_;
}

}  // namespace qv::app
