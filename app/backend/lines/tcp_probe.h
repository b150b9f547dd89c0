#pragma once
// One local latency measurement: how long a TCP connection to a line's entry
// takes to open. The system resolver gives the addresses; at most the first
// four are tried, each bounded by the connect time-out.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace qv::app::lines {

// Why a measurement failed: the text shown to the user and a class word
// ("dns_failed", "dns_empty", "permission_denied", "tcp_refused", "tcp_reset",
// "network_unreachable", "network_down", "tcp_timeout", "tcp_failed",
// "no_endpoint").
struct ProbeFailure {
  std::string message;
  std::string kind;

  bool operator==(const ProbeFailure&) const = default;
};

ProbeFailure no_endpoint_failure();
// The class and text of a connect error number.
ProbeFailure connect_failure(int error_number);

using ProbeOutcome = std::variant<std::uint64_t, ProbeFailure>;  // milliseconds (>= 1) or why not

ProbeOutcome tcp_connect_latency_ms(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace qv::app::lines
