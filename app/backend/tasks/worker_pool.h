#pragma once
// The pool that runs blocking work: task commands and the tasks that go on
// after a command answered. Bodies block (HTTP, helper requests), so
// a fixed handful of threads would let one slow sign-in hold up the status
// poll: the pool starts another thread whenever no worker is idle, up to a
// bound, and idle threads end after a while. Work beyond the bound waits in
// order. The destructor runs what is queued and joins every thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::app {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads = 64,
                      std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> work);

 private:
  void run();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // threads that ended on their own, to join
  size_t idle_ = 0;
  size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace qv::app
