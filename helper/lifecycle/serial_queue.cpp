/*
 * Runs posted items one at a time, in posting order, on one worker thread; the destructor sets
 * closing_, yet the worker leaves only once the deque is empty, so queued items still run.
 */
#include "helper/lifecycle/serial_queue.h"

#include <pthread.h>

namespace qv::helper {

// worker_ is declared last, so the mutex, deque and name already exist when the new thread enters
// run().
SerialQueue::SerialQueue(std::string name) : name_(std::move(name)), worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void SerialQueue::post(std::function<void()> item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  wake_.notify_one();
}

void SerialQueue::run() {
  ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || !items_.empty(); });
      if (items_.empty()) return;  // closing, and everything ran
      item = std::move(items_.front());
      items_.pop_front();
    }
    item();
  }
}

}  // namespace qv::helper
