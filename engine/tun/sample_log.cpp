/*
 * Keeps the newest kCapacity setup samples in a mutex-guarded deque, each stamped in milliseconds
 * since construction, and wakes one waiter per record.
 */
#include "tun/sample_log.h"

#include <algorithm>
#include <limits>

namespace qc::tun {

std::uint64_t SampleLog::now_ms() const {
  const auto elapsed = Clock::now() - created_;
  if (elapsed.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(ms);
}

void SampleLog::record(std::uint64_t index, std::chrono::nanoseconds duration, bool success) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  // Negative durations become 0, and anything above UINT32_MAX milliseconds saturates there.
  const std::uint32_t clipped =
      ms < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
  {
    std::lock_guard lock(mutex_);
    if (samples_.size() >= kCapacity) samples_.pop_front();
    // Stamped while holding the lock, so at_ms never decreases along the deque and since() returns
    // samples oldest first.
    samples_.push_back(SetupSample{index, now_ms(), clipped, success});
  }
  // Notified after the lock has been released.
  recorded_.notify_one();
}

std::vector<SetupSample> SampleLog::since(std::uint64_t since_ms) const {
  std::lock_guard lock(mutex_);
  std::vector<SetupSample> out;
  for (const auto& sample : samples_) {
    if (sample.at_ms >= since_ms) out.push_back(sample);
  }
  return out;
}

}  // namespace qc::tun
