#pragma once
// A shared flag that cancels a start, an update or a wait. Copies share the
// flag; once set it is never cleared. Safe from any thread.

#include <atomic>
#include <memory>

#include "contract/errors.h"
#include "kit/expected.h"

namespace qc::contract {

class CancellationToken {
 public:
  // A new token is not cancelled.
  CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  // Release store: work done before cancel() is visible to whoever observes it.
  void cancel() const noexcept { flag_->store(true, std::memory_order_release); }
  // Acquire load.
  bool is_cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }
  // Success, or Cancelled once the flag is set.
  Expected<void, RuntimeContractError> check() const noexcept {
    if (is_cancelled()) return unexpected(RuntimeContractError::Cancelled);
    return {};
  }

  // True when both handles share one flag.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.flag_ == b.flag_;
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace qc::contract
