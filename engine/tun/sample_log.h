#pragma once
// Connection-setup samples of one pool, read by the reselection monitor: a
// bounded ring stamped on the log's own millisecond clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/notifier.h"

namespace qc::tun {

struct SetupSample {
  std::uint64_t index = 0;        // candidate index
  std::uint64_t at_ms = 0;        // time of recording on the log's clock
  std::uint32_t duration_ms = 0;  // measured duration, saturating
  bool success = false;
  friend bool operator==(const SetupSample&, const SetupSample&) = default;
};

class SampleLog {
 public:
  static constexpr std::size_t kCapacity = 512;
  using Clock = std::chrono::steady_clock;

  SampleLog() : created_(Clock::now()) {}

  // Stamps, appends (dropping the oldest at the bound) and wakes one waiter.
  void record(std::uint64_t index, std::chrono::nanoseconds duration, bool success);
  // Samples stamped at or after `since_ms`, oldest first.
  std::vector<SetupSample> since(std::uint64_t since_ms) const;
  // Milliseconds since the log was made, saturating.
  std::uint64_t now_ms() const;
  // Completes when the log records its next sample.
  kit::Notifier& recorded() noexcept { return recorded_; }

 private:
  Clock::time_point created_;
  mutable std::mutex mutex_;
  std::deque<SetupSample> samples_;
  kit::Notifier recorded_;
};

// The reselection monitor's latest figures for one pool; the pool only stores them.
struct ReselectStatus {
  struct Switch {
    std::uint64_t at_ms = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    friend bool operator==(const Switch&, const Switch&) = default;
  };
  std::optional<Switch> last_switch;
  std::optional<std::uint64_t> last_probe_ms;
  std::optional<std::string_view> last_probe;  // "stay", "confirming" or "switched"
  std::uint32_t switches = 0;
  bool idle = false;
  std::uint8_t scope = 4;  // 0 off, 1 egress, 2 country, 3 any, 4 no monitor

  void record_switch(std::uint64_t at_ms, std::uint64_t from, std::uint64_t to) {
    if (switches != UINT32_MAX) ++switches;
    last_switch = Switch{at_ms, from, to};
  }
  void record_probe(std::string_view text, std::uint64_t at_ms) {
    last_probe = text;
    last_probe_ms = at_ms;
  }
  friend bool operator==(const ReselectStatus&, const ReselectStatus&) = default;
};

}  // namespace qc::tun
