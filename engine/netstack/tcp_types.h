#pragma once
// Time, states and per-connection settings of the TCP implementation.

#include <chrono>
#include <cstdint>

namespace qc::netstack {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::microseconds;

enum class TcpState : uint8_t {
  Closed,
  Listen,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
};
const char* to_string(TcpState s);

// Why a connection ended other than by an orderly close.
enum class TcpError : uint8_t { None, Reset, TimedOut, Aborted };
const char* to_string(TcpError e);

struct TcpConfig {
  uint32_t rx_buffer = 327660;
  uint32_t tx_buffer = 327660;
  Duration keepalive_interval = std::chrono::seconds(28);
  Duration inactivity_timeout = std::chrono::seconds(7200);
  Duration time_wait = std::chrono::seconds(10);
  Duration initial_rto = std::chrono::seconds(1);
  Duration min_rto = std::chrono::milliseconds(200);
  Duration max_rto = std::chrono::seconds(60);
  Duration delayed_ack = std::chrono::milliseconds(20);
  // In-order data is acknowledged at least every second segment. true: that ACK is the
  // segment's immediate reply; false: it waits for the owner's next poll_transmit, so a
  // burst of segments processed together is acknowledged once (as receive offload does).
  bool immediate_pair_ack = true;
  // The peer's FIN in ESTABLISHED. true: acknowledged at once; false: by a delayed ACK,
  // so that our own FIN (or answer), which usually follows soon, carries it.
  bool immediate_fin_ack = true;
  uint32_t max_retransmits = 12;      // consecutive RTO expiries before the connection is aborted
  uint32_t max_syn_ack_retransmits = 5;
};

}  // namespace qc::netstack
