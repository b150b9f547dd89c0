#pragma once
// What the data plane asks of an outbound, whatever carries it: open the
// outbound side of one TCP connection as a byte stream or of one UDP flow as
// a UDP session, and let go of what was bound to the old network path. Proxy
// protocols implement it in outbounds/; the data plane's own direct, pool and
// routed outbounds implement it too, so the data plane names no protocol.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "contract/destination.h"
#include "contract/tun_error.h"
#include "contract/udp_session.h"
#include "kit/expected.h"

namespace qc::contract {

// The opened outbound side of one TCP connection.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Bytes placed at the start of `buffer`; 0 at the end of the stream. A read
  // that is abandoned before it completes loses nothing the stream received.
  // A read may run while a write or a shutdown_write is under way.
  virtual boost::asio::awaitable<Expected<std::size_t, TunRuntimeError>> read(std::span<std::uint8_t> buffer) = 0;
  // All of `bytes`, or the stream's error.
  virtual boost::asio::awaitable<Expected<void, TunRuntimeError>> write_all(std::span<const std::uint8_t> bytes) = 0;
  // All of `pieces` in order, or the stream's error. `sent` grows by the bytes
  // known to have left, also when the write fails or is abandoned: a caller
  // sending bytes it only borrowed gives back exactly those.
  boost::asio::awaitable<Expected<void, TunRuntimeError>> write_all(std::span<const std::span<const std::uint8_t>> pieces,
                                                                    std::size_t& sent) {
    return write_pieces(pieces, sent);
  }
  // Ends the sending direction; reading goes on. A second call does nothing.
  virtual boost::asio::awaitable<Expected<void, TunRuntimeError>> shutdown_write() = 0;
  // Whether the relay's closing shutdown must complete in time and succeed
  // (a stream whose close confirms the session's end), or is best effort.
  virtual bool close_is_checked() const noexcept { return false; }

 protected:
  // The gather write behind write_all(pieces, sent); by default one write_all
  // per piece, counted as each completes.
  virtual boost::asio::awaitable<Expected<void, TunRuntimeError>> write_pieces(
      std::span<const std::span<const std::uint8_t>> pieces, std::size_t& sent) {
    for (const auto piece : pieces) {
      auto written = co_await write_all(piece);
      if (!written) co_return written;
      sent += piece.size();
    }
    co_return Expected<void, TunRuntimeError>();
  }
};
using ByteStreamPtr = std::unique_ptr<ByteStream>;

// Held beside a stream opened through a pool: completes once that pool has
// been replaced, and counts the connection on the pool while it lives.
class OutboundLease {
 public:
  virtual ~OutboundLease() = default;
  virtual boost::asio::awaitable<void> interrupted() = 0;
};

struct OpenedTcp {
  ByteStreamPtr stream;
  std::unique_ptr<OutboundLease> lease;  // present when the open went through a pool
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  // Dropping the pending open abandons it.
  virtual boost::asio::awaitable<Expected<OpenedTcp, TunRuntimeError>> open_tcp(Destination destination) = 0;
  // The session of one UDP flow whose datagrams go to `target` (its first
  // datagram's). Setup samples go to `observer` where the open is a
  // connection attempt of its own. Dropping the pending open abandons it.
  virtual boost::asio::awaitable<Expected<UdpSessionPtr, TunRuntimeError>> open_udp(Destination target,
                                                                                     UdpSetupObserver observer) = 0;
  // The network under the engine changed: sessions bound to the old path go.
  virtual void renew_for_network_change() {}
  // Whether new UDP flows may be given to this outbound now.
  virtual bool carries_udp() const { return true; }
  // "Name([CLIENT])" style text without secrets.
  virtual std::string debug_string() const = 0;
};

}  // namespace qc::contract
