#pragma once
// Event loops and handles to them. A LoopHandle may outlive its loop: once
// the loop has finished, posting to it fails softly (returns false) and the
// posted work is never run.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace qc::kit {

namespace detail {
struct LoopHandleState {
  std::mutex mutex;
  boost::asio::io_context* context = nullptr;  // null once the loop has finished
};

// One invoke's work as the caller and the loop see it: run at most once, or
// dropped by the caller while still queued.
struct InvokeCall {
  enum class Phase { queued, running, done, dropped };
  std::mutex mutex;
  std::condition_variable settled;
  Phase phase = Phase::queued;
  std::exception_ptr fault;

  bool begin() {
    std::lock_guard lock(mutex);
    if (phase != Phase::queued) return false;
    phase = Phase::running;
    return true;
  }
  void end(std::exception_ptr error) {
    std::lock_guard lock(mutex);
    fault = std::move(error);
    phase = Phase::done;
    settled.notify_all();
  }
};
}  // namespace detail

class LoopHandle {
 public:
  LoopHandle() = default;  // a handle to no loop: every post fails

  // Queues `work` on the loop; false when the loop has finished.
  template <class F>
  bool post(F&& work) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->context) return false;
    boost::asio::post(*state_->context, std::forward<F>(work));
    return true;
  }

  // Starts a coroutine on the loop; false when the loop has finished.
  bool spawn(boost::asio::awaitable<void> task) const;

  // Runs `work` on the loop and waits for it: at once when called on the
  // loop's own thread (never deadlocks), otherwise posted. False when the
  // loop finished before running it: destroyed, or finished but kept (its
  // queue then stays, so the wait also watches for the finish and drops the
  // work). Exceptions from `work` propagate.
  template <class F>
  bool invoke(F&& work) const {
    if (running_in_this_thread()) {
      work();
      return true;
    }
    auto call = std::make_shared<detail::InvokeCall>();
    bool posted = post([work = std::forward<F>(work), call]() mutable {
      if (!call->begin()) return;  // dropped by the caller
      std::exception_ptr fault;
      try {
        work();
      } catch (...) {
        fault = std::current_exception();
      }
      call->end(fault);
    });
    if (!posted) return false;
    return wait_invoked(*call);
  }

  bool running_in_this_thread() const;
  bool is_finished() const;

 private:
  friend class LoopLifetime;
  explicit LoopHandle(std::shared_ptr<detail::LoopHandleState> state) : state_(std::move(state)) {}
  bool wait_invoked(detail::InvokeCall& call) const;
  std::shared_ptr<detail::LoopHandleState> state_;
};

// Owned by whoever owns an io_context: hands out LoopHandles and marks them
// finished when destroyed or when finish() is called.
class LoopLifetime {
 public:
  explicit LoopLifetime(boost::asio::io_context& context);
  LoopLifetime(const LoopLifetime&) = delete;
  LoopLifetime& operator=(const LoopLifetime&) = delete;
  ~LoopLifetime() { finish(); }

  LoopHandle handle() const { return LoopHandle(state_); }
  // From now on posts through any handle fail.
  void finish();

 private:
  std::shared_ptr<detail::LoopHandleState> state_;
};

// An io_context running on its own named thread until stopped or destroyed.
class Loop {
 public:
  // The thread name is cut to Linux's 15 bytes.
  explicit Loop(std::string thread_name);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Stops the loop, joins its thread, then destroys what is still queued.
  ~Loop();

  LoopHandle handle() const { return lifetime_.handle(); }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  boost::asio::io_context& context() noexcept { return context_; }

  // Asks the loop to stop (posts through handles fail from now on); returns at once.
  void stop();
  // Waits for the thread to end (after stop()).
  void join();

 private:
  boost::asio::io_context context_;
  LoopLifetime lifetime_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace qc::kit
