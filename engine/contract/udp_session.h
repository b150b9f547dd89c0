#pragma once
// The outbound side of one UDP flow, whatever carries it: a connected socket,
// an XUDP session or a Hysteria 2 session id on a shared QUIC connection. The
// data plane's UDP relay opens one per flow through the outbound and drives
// it from two loops (sending, receiving) on the event loop's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "contract/destination.h"
#include "contract/tun_error.h"
#include "kit/expected.h"

namespace qc::contract {

struct ReceivedDatagram {
  std::vector<std::uint8_t> payload;
  Destination source;  // where the datagram came from
};

// Why a receive brought nothing.
enum class UdpReceiveError : std::uint8_t {
  Closed,          // the session ended in an ordinary way (peer or socket gone); not a fault
  Failed,          // the session ended with a fault of this flow
  OutboundFailed,  // the outbound can carry no more UDP: every session of it ends like this
  Transient,       // a fault of the outbound's shared transport; the session goes on
};

// Receives (time the open took, whether it succeeded) of an open that is a
// connection attempt of its own; outbounds whose opens cost nothing never call it.
using UdpSetupObserver = std::function<void(std::chrono::nanoseconds, bool)>;

class UdpSession {
 public:
  virtual ~UdpSession() = default;

  // Sends the payloads, in order, each as one datagram to `to` (the session
  // may take their bytes); waits while the outbound cannot take more.
  // Answers how many were lost to errors (each a flow error); whether the
  // session goes on after an error, is_open() tells.
  virtual boost::asio::awaitable<std::size_t> send(const Destination& to,
                                                   std::span<std::vector<std::uint8_t>> payloads) = 0;

  // Waits for the next datagrams and appends them to `into` (at least one,
  // at most `max`), or tells why none came.
  virtual boost::asio::awaitable<Expected<void, UdpReceiveError>> receive(std::vector<ReceivedDatagram>& into,
                                                                          std::size_t max) = 0;

  virtual bool is_open() const = 0;

  // Lets go of what the session holds; later sends and receives fail.
  virtual void close() = 0;
};
using UdpSessionPtr = std::unique_ptr<UdpSession>;

}  // namespace qc::contract
