#pragma once
// The "TCP dispatch" task: takes every connection the stack accepts, adopts
// its admission, bounds the running connections and starts one connection
// task per connection (DNS over TCP, or open and relay, with its accounting).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pktstack/tcp.h"
#include "tun/admission.h"
#include "tun/diagnostics.h"
#include "tun/outbound.h"
#include "tun/signals.h"

namespace qc::tun {

struct TcpDispatchContext {
  TunOutbound outbound;
  std::chrono::nanoseconds idle;
  ShutdownReceiver shutdown;
  std::shared_ptr<TunNetworkReset> network_reset;
  std::shared_ptr<TcpAdmission> admission;
  std::shared_ptr<TunDiagnostics> diagnostics;
  std::size_t max_tcp_sessions;
};

// Ends normally on shutdown (after every connection task has ended); a failure
// text when the listener ends.
boost::asio::awaitable<std::optional<std::string>> run_tcp_dispatch(pktstack::TcpListener listener,
                                                                    TcpDispatchContext context);

}  // namespace qc::tun
