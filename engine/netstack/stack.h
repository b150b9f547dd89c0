#pragma once
// The user-space TCP/IP stack: a table of TCP connections keyed by the full 4-tuple,
// resets for segments that match none, and ICMP/ICMPv6 echo replies. Sans-I/O and
// single-threaded: the owner feeds inbound IP packets and pulls outbound ones, each
// into a buffer it has already reserved, and sleeps until next_deadline().

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

#include "kit/expected.h"
#include "netstack/address.h"
#include "netstack/tcp_connection.h"
#include "netstack/tcp_types.h"
#include "netstack/wire.h"

namespace qc::netstack {

struct StackConfig {
  size_t mtu = 1500;            // largest packet the stack emits
  size_t max_sockets = 4096;    // bound of the connection table
  // Create a connection for every SYN that matches none and queue it for accept().
  // Off: only connections made with listen() exist.
  bool accept_incoming = false;
  TcpConfig tcp;                // defaults of every connection
  uint64_t seed = 0;            // 0: seeded from the system's random source
};

struct SocketHandle {
  uint32_t index = 0;
  uint32_t generation = 0;
  friend bool operator==(const SocketHandle&, const SocketHandle&) = default;
};

// What happened to one inbound packet.
enum class InputEvent : uint8_t {
  Delivered,    // handed to an existing connection
  Opened,       // a SYN created a connection (accept_incoming)
  Invalid,      // malformed or bad checksum; `error` tells which check failed
  Unsupported,  // protocol the stack does not handle (UDP, extension headers …)
  NoSocket,     // matched no connection; answered with a reset where one is due
  Refused,      // a SYN found the connection table full and was dropped
  Echo,         // ICMP/ICMPv6 echo request (answered when the reply fits)
  Ignored,      // other ICMP, or traffic to a non-unicast address
};

struct InputResult {
  InputEvent event = InputEvent::Ignored;
  ParseError error = ParseError::Truncated;  // meaningful for Invalid
  size_t reply_len = 0;                      // bytes written into the reply slot
};

enum class ListenError : uint8_t { TableFull, InUse };
const char* to_string(ListenError e);

struct StackStats {
  uint64_t packets_in = 0;
  uint64_t packets_out = 0;
  uint64_t invalid = 0;
  uint64_t resets_sent = 0;
  uint64_t syn_refused = 0;
  uint64_t echo_replies = 0;
};

class Stack {
 public:
  explicit Stack(const StackConfig& config = {});
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Processes one inbound IP packet. `reply` is the reserved output slot (at least one
  // MTU): at most one packet is written into it.
  InputResult input(std::span<const uint8_t> packet, Instant now, std::span<uint8_t> reply);
  // The same for a packet already read by parse_packet(); under accept_incoming a
  // connection is opened only here, for a segment opens_connection() takes.
  InputResult input(const PacketView& packet, Instant now, std::span<uint8_t> reply);
  // Writes one due outbound packet (data, retransmission, ACK, probe, reset) into `out`;
  // returns its length, 0 when nothing is due. Fires due timers first.
  size_t poll_transmit(Instant now, std::span<uint8_t> out);
  // When poll_transmit must be called again at the latest; nullopt when no timer runs.
  std::optional<Instant> next_deadline() const;

  // A connection for exactly this 4-tuple, waiting for the client's SYN. A closed or
  // TIME-WAIT connection of the same tuple is replaced.
  Expected<SocketHandle, ListenError> listen(const FourTuple& tuple, Instant now);
  Expected<SocketHandle, ListenError> listen(const FourTuple& tuple, const TcpConfig& config, Instant now);
  // Next connection created by a SYN under accept_incoming.
  std::optional<SocketHandle> accept();
  // The connection behind a handle; null once removed.
  TcpConnection* get(SocketHandle h);
  const TcpConnection* get(SocketHandle h) const;
  // Forgets the connection at once, without telling the peer.
  void remove(SocketHandle h);
  // Handles of every live connection, in table order.
  std::vector<SocketHandle> handles() const;
  std::optional<SocketHandle> find(const FourTuple& tuple) const;

  size_t socket_count() const { return by_tuple_.size(); }
  size_t mtu() const { return cfg_.mtu; }
  const StackStats& stats() const { return stats_; }

 private:
  struct Slot {
    std::unique_ptr<TcpConnection> conn;
    uint32_t generation = 0;
  };
  Expected<SocketHandle, ListenError> create(const FourTuple& tuple, const TcpConfig& config, Instant now);
  size_t reset_for(const IpView& ip, const TcpView& seg, std::span<uint8_t> out);
  size_t echo_reply(const IpView& ip, std::span<uint8_t> out, bool* answered);
  uint32_t initial_sequence(const FourTuple& tuple, Instant now);

  StackConfig cfg_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  std::unordered_map<FourTuple, uint32_t, FourTupleHash> by_tuple_;
  std::deque<SocketHandle> accept_queue_;
  size_t cursor_ = 0;  // round-robin start of poll_transmit
  std::mt19937_64 rng_;
  uint64_t isn_key_[2];
  StackStats stats_;
};

}  // namespace qc::netstack
