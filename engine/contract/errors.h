#pragma once
// The contract's error enumerations and their fixed messages. Each error's
// display form is its message alone; none carries a cause.

#include <ostream>
#include <string_view>

namespace qc::contract {

// A target host or port that cannot be used.
enum class NetworkContractError {
  InvalidHost,
  InvalidPort,
};

// Failures of the engine/platform contract (time-outs, cancellation, protection).
enum class RuntimeContractError {
  TimeoutOutOfRange,
  Cancelled,
  ProtectionRejected,
};

// Failures of the untunnelled socket opener.
enum class DirectError {
  InvalidConfiguration,
  SocketCreation,
  ProtectionFailed,
  ConnectTimedOut,
  ConnectFailed,
};

// The fixed English message of each error (found by argument-dependent lookup).
std::string_view message(NetworkContractError error) noexcept;
std::string_view message(RuntimeContractError error) noexcept;
std::string_view message(DirectError error) noexcept;

// Stream forms print the message (used by test output and diagnostics).
std::ostream& operator<<(std::ostream& out, NetworkContractError error);
std::ostream& operator<<(std::ostream& out, RuntimeContractError error);
std::ostream& operator<<(std::ostream& out, DirectError error);

}  // namespace qc::contract
