#pragma once
// The TCP relay between the stack's stream of one connection and its opened
// outbound stream: reads in both directions bounded by the idle time, a read
// that loses a race keeps its bytes, writes go out whole before the next read.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "hysteria2/client.h"
#include "kit/expected.h"
#include "pktstack/tcp.h"
#include "tun/tun_error.h"
#include "tun/vless_glue.h"

namespace qc::tun {

inline constexpr std::size_t kRelayBufferBytes = 32768;

// The opened outbound side of one TCP connection.
using OpenedTcp = std::variant<VlessStreamPtr, hysteria2::Hysteria2TcpStream, boost::asio::ip::tcp::socket>;

// Result of one read or write on either side: bytes moved, or an error (end of
// stream is 0 bytes without error).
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

// Relays until one side ends; VLESS streams through pump_vless, the others through pump_io.
boost::asio::awaitable<Expected<void, TunRuntimeError>> relay(pktstack::TcpStream& stack, OpenedTcp opened,
                                                              std::chrono::nanoseconds idle);

// The smaller of the idle time and 2 s: the bound of the outbound's final close.
inline std::chrono::nanoseconds short_limit(std::chrono::nanoseconds idle) {
  return std::min<std::chrono::nanoseconds>(idle, std::chrono::seconds(2));
}

}  // namespace qc::tun
