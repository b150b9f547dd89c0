#pragma once
// The TCP relay between the stack's stream of one connection and its opened
// outbound byte stream. Each direction reads and writes on its own, so a
// direction that is writing never keeps the other from reading; one watchdog
// holds the idle limit for the whole relay, and ends it as idle at once when
// the admission gives the session's slot to a new connection (RelayActivity).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "contract/outbound.h"
#include "kit/expected.h"
#include "pktstack/tcp.h"
#include "tun/relay_activity.h"
#include "tun/tun_error.h"

namespace qc::tun {

inline constexpr std::size_t kRelayBufferBytes = 32768;

// Result of writing into the stack stream: bytes moved, or an error.
struct IoResult {
  std::size_t bytes = 0;
  boost::system::error_code error;
};

// Shuts the stack stream's sending side within the idle time: a time-out is
// Idle, a peer close is success, anything else TcpRelay.
boost::asio::awaitable<Expected<void, TunRuntimeError>> finish_tun_response(std::chrono::nanoseconds idle,
                                                                            pktstack::TcpStream& stack);

// Writes all of `data` into the stack stream.
boost::asio::awaitable<IoResult> write_all_to_stack(pktstack::TcpStream& stack, std::span<const std::uint8_t> data);

// Relays until the outbound has ended and the application has its end of
// stream, either side fails, or nothing moves for the idle time (or the
// session is evicted: Idle as well). The application's half-close is passed
// on to the outbound. `activity` is kept up to date while the relay runs.
boost::asio::awaitable<Expected<void, TunRuntimeError>> relay(
    pktstack::TcpStream& stack, contract::ByteStream& outbound, std::chrono::nanoseconds idle,
    std::shared_ptr<RelayActivity> activity = std::make_shared<RelayActivity>());

// The smaller of the idle time and 2 s: the bound of the outbound's final close.
inline std::chrono::nanoseconds short_limit(std::chrono::nanoseconds idle) {
  return std::min<std::chrono::nanoseconds>(idle, std::chrono::seconds(2));
}

}  // namespace qc::tun
