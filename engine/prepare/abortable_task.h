#pragma once
// A task on an event loop that can be aborted from any thread: abort posts a
// terminal cancellation to the task's loop. Aborting an ended task does nothing.

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace qc::prepare {

class AbortHandle {
 public:
  // Starts `task` on `executor`; the handle aborts it.
  static AbortHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  AbortHandle() = default;
  void abort() const;
  bool finished() const;

 private:
  struct State {
    std::mutex lock;
    boost::asio::cancellation_signal signal;
    bool done = false;
  };
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace qc::prepare
