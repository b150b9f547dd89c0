#pragma once
// Connect, handshake and idle time-outs of a connection, each validated to be
// non-zero and at most one day.

#include <chrono>
#include <string>

#include "contract/errors.h"
#include "kit/expected.h"

namespace qc::contract {

// Durations throughout the contract are nanosecond counts.
using Duration = std::chrono::nanoseconds;

// True when the duration is positive and at most `limit` (exactly the limit passes).
bool is_valid_timeout(Duration duration, std::chrono::seconds limit) noexcept;

// Short diagnostic text of a duration ("5s", "1.5s", "250ms", "0ns").
std::string duration_debug_string(Duration duration);

class TimeoutPolicy {
 public:
  static constexpr std::chrono::seconds kLimit{86400};

  // Any duration outside (0, 86400 s] gives TimeoutOutOfRange (not saying which).
  static Expected<TimeoutPolicy, RuntimeContractError> create(Duration connect, Duration handshake,
                                                              Duration idle);

  Duration connect() const noexcept { return connect_; }
  Duration handshake() const noexcept { return handshake_; }
  Duration idle() const noexcept { return idle_; }

  // Debug: TimeoutPolicy { connect: .., handshake: .., idle: .. }.
  std::string debug_string() const;

  friend bool operator==(const TimeoutPolicy&, const TimeoutPolicy&) = default;

 private:
  TimeoutPolicy(Duration connect, Duration handshake, Duration idle)
      : connect_(connect), handshake_(handshake), idle_(idle) {}
  Duration connect_;
  Duration handshake_;
  Duration idle_;
};

}  // namespace qc::contract
