#pragma once
// One worker thread that runs work items in the order they were posted. The
// destructor runs what is still queued, then joins, so every posted item (and
// the completion it calls) runs exactly once.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qv::helper {

class SerialQueue {
 public:
  // `name` becomes the thread's name (cut to 15 bytes).
  explicit SerialQueue(std::string name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> item);
  // True on the worker thread.
  bool on_queue() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> items_;
  bool closing_ = false;
  std::string name_;
  std::thread worker_;
};

}  // namespace qv::helper
