#pragma once
// TCP side of the packet stack: the listener that yields one TcpStream per client
// 4-tuple, the runner task that owns the TCP/IP stack, and the streams.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kit/channel.h"
#include "kit/notifier.h"
#include "netstack/byte_ring.h"
#include "netstack/tcp_types.h"
#include "pktstack/tcp_inbox.h"
#include "pktstack/types.h"

namespace qc::pktstack {

struct TcpCloseStats {
  std::atomic<uint64_t> orphaned_after_response_{0};
  std::atomic<uint64_t> resets_after_response_{0};
  uint64_t orphaned_after_response() const { return orphaned_after_response_.load(std::memory_order_relaxed); }
  uint64_t resets_after_response() const { return resets_after_response_.load(std::memory_order_relaxed); }
};

// State of one half of a stream, in lifecycle order.
enum class SocketState : uint8_t { Normal, Close, Closing, Closed };

// Shared between one TcpStream and the runner; every field under `mutex`.
struct TcpSocketControl {
  TcpSocketControl(uint32_t rx, uint32_t tx, boost::asio::ip::tcp::endpoint s, boost::asio::ip::tcp::endpoint d)
      : send_buffer(tx), recv_buffer(rx), src(s), dst(d) {}
  std::mutex mutex;
  netstack::ByteRing send_buffer;
  netstack::ByteRing recv_buffer;
  kit::Notifier closed_waker;
  kit::Notifier send_waker;
  kit::Notifier recv_waker;
  bool dropped = false;
  bool closed = false;
  // The stack holds bytes of this connection: sent and not yet acknowledged,
  // or received and not yet moved into recv_buffer. Set on every runner pass.
  bool stack_holds_bytes = false;
  // When the client last sent something of its own (TcpConnection::last_heard).
  // Set on every runner pass.
  netstack::Instant last_heard{};
  SocketState recv_state = SocketState::Normal;
  SocketState send_state = SocketState::Normal;
  boost::asio::ip::tcp::endpoint src, dst;
};

// One terminated TCP connection. Reads and writes copy through fixed rings that the
// runner fills and drains; dropping the stream closes or aborts the connection.
class TcpStream {
 public:
  TcpStream(boost::asio::ip::tcp::endpoint client, boost::asio::ip::tcp::endpoint destination,
            kit::Notifier runner, std::shared_ptr<TcpSocketControl> control);
  TcpStream() = default;  // empty; only a moved-into stream is usable
  TcpStream(TcpStream&&) noexcept = default;
  TcpStream& operator=(TcpStream&& other) noexcept;
  ~TcpStream();

  const boost::asio::ip::tcp::endpoint& client() const { return client_; }
  const boost::asio::ip::tcp::endpoint& destination() const { return destination_; }

  // Bytes received, at most out.size(); 0 at end of stream. Never fails (also after a reset).
  boost::asio::awaitable<size_t> read(std::span<uint8_t> out);
  // read() without waiting: nothing when it would have to wait for data.
  std::optional<size_t> try_read(std::span<uint8_t> out);
  // The received bytes in place in the receive ring, for a reader that sends
  // them on without copying them out: at most two pieces, as the ring wraps.
  struct Lent {
    std::span<const uint8_t> first, second;
    size_t size() const { return first.size() + second.size(); }
  };
  // Waits like read() and lends the readable bytes, at most `max`; nothing
  // lent (size 0) at end of stream. The bytes stay unread until consume(): a lend given up
  // without it loses nothing, and the next lend or read starts with them.
  // The pieces stay valid until consume() or the next lend, read or move.
  boost::asio::awaitable<Lent> lend(size_t max = SIZE_MAX);
  // lend() without waiting: nothing when it would have to wait for data.
  std::optional<Lent> try_lend(size_t max = SIZE_MAX);
  // Reads the first n lent bytes (at most what is lent), with the wake-up a read gives
  // the runner (room in the ring opens the window).
  void consume(size_t n);
  // Bytes accepted, at least 1 (waits for room); broken pipe after shutdown, drop or failure.
  boost::asio::awaitable<Expected<size_t, StackError>> write(std::span<const uint8_t> data);
  // write() without waiting: 0 bytes when the send ring is full.
  Expected<size_t, StackError> try_write(std::span<const uint8_t> data);
  // Sends FIN after the queued bytes; completes once the peer acknowledged it (or the
  // connection is gone).
  boost::asio::awaitable<Expected<void, StackError>> shutdown();
  // Completes when the connection is gone.
  boost::asio::awaitable<void> closed();
  // Since when nothing of the connection has been on its way: both rings are
  // empty, the stack holds no byte unacknowledged or unread, and the client
  // has sent nothing of its own (a keep-alive probe counts), as of the
  // runner's last pass. Nothing while bytes are on their way.
  std::optional<netstack::Instant> settled_since() const;
  // Accepted bytes are in the send ring already.
  Expected<void, StackError> flush() { return {}; }

 private:
  void drop();
  boost::asio::ip::tcp::endpoint client_;
  boost::asio::ip::tcp::endpoint destination_;
  kit::Notifier runner_;
  std::shared_ptr<TcpSocketControl> control_;
};

struct TcpListenerState;

// Yields every new connection in SYN order; ends once the runner has ended.
class TcpListener {
 public:
  // The runner future, the listener and the runner's inbox of at most
  // `inbox_capacity` packets. Called by StackBuilder::build.
  static std::tuple<BoxFuture, TcpListener, TcpInboxSender> create(size_t inbox_capacity, PacketSender output,
                                                                   size_t mtu, uint32_t rx_buffer, uint32_t tx_buffer,
                                                                   SynDropHook syn_dropped);
  TcpListener(TcpListener&&) noexcept = default;
  TcpListener& operator=(TcpListener&&) noexcept = default;

  boost::asio::awaitable<std::optional<TcpStream>> next();
  // next() without waiting: Empty when no connection waits, Closed once the
  // runner has ended and every connection was taken.
  Expected<TcpStream, kit::TryReceiveError> try_next() { return streams_.try_receive(); }
  // Completes with void(error_code) when a connection waits or the runner has
  // ended; it takes nothing, so a wait that loses a race loses no connection
  // (and, cancelled, ends with operation_aborted rather than an exception).
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return streams_.async_wait_ready(std::forward<Token>(token));
  }
  std::shared_ptr<TcpCloseStats> close_stats() const { return stats_; }

 private:
  TcpListener(kit::ChannelReceiver<TcpStream> streams, std::shared_ptr<TcpCloseStats> stats)
      : streams_(std::move(streams)), stats_(std::move(stats)) {}
  kit::ChannelReceiver<TcpStream> streams_;
  std::shared_ptr<TcpCloseStats> stats_;
};

}  // namespace qc::pktstack
