#pragma once
// The "UDP dispatch" task: every datagram of the tunnel goes to DNS handling
// (routed outbound, port 53) or to a UDP backend of its outbound; every answer
// goes back into the stack.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "pktstack/udp.h"
#include "tun/diagnostics.h"
#include "tun/outbound.h"
#include "tun/signals.h"
#include "tun/udp_types.h"

namespace qc::tun {

struct UdpDispatchContext {
  TunOutbound outbound;
  pktstack::UdpReadHalf read;
  pktstack::UdpWriteHalf write;
  ShutdownReceiver shutdown;
  std::shared_ptr<TunNetworkReset> network_reset;
  std::size_t max_udp_sessions;
  std::chrono::nanoseconds idle;
  std::shared_ptr<TunDiagnostics> diagnostics;
};

// Writes one answer into the stack. An answer no IP packet can carry (too
// large, mixed families) is dropped and counted in udpPacketDrops; false only
// when the stack is gone.
boost::asio::awaitable<bool> write_udp_answer(pktstack::UdpWriteHalf& write, TunUdpDatagram answer,
                                              TunDiagnostics& diagnostics);

// True on shutdown; false for every other end (the stack's socket ended, or an
// answer could not be written).
boost::asio::awaitable<bool> run_udp_dispatch(UdpDispatchContext context);

}  // namespace qc::tun
