#pragma once
// A dedicated thread with its own queue of tasks and timers. Everything posted
// runs on that one thread, in order, so the state it touches needs no lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace qv::app::daemon {

class EventLoop {
 public:
  using Task = std::function<void()>;

  EventLoop();
  // Stops and joins the thread; tasks and timers still queued are dropped and
  // later posts do nothing. Its owner destroys it from another thread (a task
  // never holds the last reference to its own loop).
  ~EventLoop();
  void stop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // From any thread.
  void post(Task task);
  // Runs `task` on the loop after `delay`; the id cancels it.
  uint64_t post_after(std::chrono::milliseconds delay, Task task);
  void cancel(uint64_t timer);

  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  // Keyed by (deadline, id) so equal deadlines keep their order.
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, Task> timers_;
  uint64_t next_timer_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qv::app::daemon
