#pragma once
// The one-result channel from an update job on the connection's loop to the
// caller's thread, which waits on it in bounded slices. The job's side marks
// the channel closed when it is dropped, with or without a result.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kit/expected.h"
#include "update/update_failure.h"

namespace qc::update {

// The report text of an installed update, or why it did not install.
using JobResult = Expected<std::string, UpdateFailure>;

namespace detail {
struct JobResultState {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<JobResult> result;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

class JobResultSender {
 public:
  explicit JobResultSender(std::shared_ptr<detail::JobResultState> state) : state_(std::move(state)) {}
  JobResultSender(JobResultSender&& other) noexcept : state_(std::move(other.state_)) {}
  JobResultSender& operator=(JobResultSender&&) = delete;
  ~JobResultSender() {
    if (!state_) return;
    std::lock_guard guard(state_->lock);
    state_->sender_gone = true;
    state_->changed.notify_all();
  }

  // Keeps the first result only; a receiver that is gone drops it.
  void send(JobResult result) {
    std::lock_guard guard(state_->lock);
    if (state_->receiver_gone || state_->result) return;
    state_->result.emplace(std::move(result));
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<detail::JobResultState> state_;
};

class JobResultReceiver {
 public:
  struct Received {
    std::optional<JobResult> result;
    bool closed = false;  // the sender is gone (a result still counts)
  };

  explicit JobResultReceiver(std::shared_ptr<detail::JobResultState> state) : state_(std::move(state)) {}
  JobResultReceiver(JobResultReceiver&&) noexcept = default;
  ~JobResultReceiver() {
    if (!state_) return;
    std::lock_guard guard(state_->lock);
    state_->receiver_gone = true;
  }

  Received receive_for(std::chrono::nanoseconds slice) {
    std::unique_lock guard(state_->lock);
    state_->changed.wait_for(guard, slice, [&] { return state_->result.has_value() || state_->sender_gone; });
    return Received{std::exchange(state_->result, std::nullopt), state_->sender_gone};
  }

 private:
  std::shared_ptr<detail::JobResultState> state_;
};

inline std::pair<JobResultSender, JobResultReceiver> make_job_result_channel() {
  auto state = std::make_shared<detail::JobResultState>();
  return {JobResultSender(state), JobResultReceiver(state)};
}

}  // namespace qc::update
