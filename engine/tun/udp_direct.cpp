// The direct outbound's UDP: one connected, protected socket per flow, sent
// to and read from in batches (sendmmsg, recvmmsg) without a wait per datagram.
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tun/outbound.h"

namespace qc::tun {

namespace asio = boost::asio;

namespace {

// Every UDP payload fits; nothing arrives cut.
constexpr std::size_t kReceiveBytes = 65536;
// Most datagrams per sendmmsg or recvmmsg call; it also sizes the receive space, 32 slots of 65536
// bytes.
constexpr std::size_t kMaxBatch = 32;

// Receive space shared by the sessions of one thread: a batch is copied out
// before the session waits again, so no two use it at once.
std::uint8_t* receive_space() {
  // Allocated once per thread on first use: 32 × 65536 = 2,097,152 bytes, with slot i starting at
  // i × 65536.
  thread_local std::vector<std::uint8_t> space(kReceiveBytes * kMaxBatch);
  return space.data();
}

// No message sets msg_name, so every datagram goes to the peer the socket was connected to, and
// send ignores its Destination argument; every answer is labelled with peer_.
class DirectUdpSession final : public contract::UdpSession {
 public:
  DirectUdpSession(asio::ip::udp::socket socket, contract::Destination peer)
      : socket_(std::move(socket)), peer_(std::move(peer)) {}

  // An error closes the socket; what was not sent is lost.
  asio::awaitable<std::size_t> send(const contract::Destination&,
                                    std::span<std::vector<std::uint8_t>> payloads) override {
    std::array<mmsghdr, kMaxBatch> messages{};
    std::array<iovec, kMaxBatch> parts{};
    while (!payloads.empty()) {
      if (!socket_.is_open()) co_return payloads.size();
      // At most 32 per round: 70 payloads that all go out take rounds of 32, 32 and 6.
      const std::size_t count = std::min(payloads.size(), kMaxBatch);
      for (std::size_t i = 0; i < count; ++i) {
        parts[i] = iovec{payloads[i].data(), payloads[i].size()};
        // Headers are reset each round because sendmmsg writes msg_len into them.
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      // MSG_DONTWAIT keeps the call from blocking the thread; it may send fewer than count.
      const int sent = ::sendmmsg(socket_.native_handle(), messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
      if (sent > 0) {
        // Only the sent prefix is dropped: with 32 offered and 20 sent, payload 20 comes first in
        // the next round.
        payloads = payloads.subspan(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Waits for writability and retries; a failed or cancelled wait falls through to close.
        auto [error] = co_await socket_.async_wait(asio::ip::udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (!error) continue;
      }
      // Any other error, or a round that sends nothing, closes the session and reports every
      // unsent payload as lost.
      close();
      co_return payloads.size();
    }
    co_return 0;
  }

  asio::awaitable<Expected<void, contract::UdpReceiveError>> receive(std::vector<contract::ReceivedDatagram>& into,
                                                                   std::size_t max) override {
    // A max of 0 reads one datagram; a max of 100 reads at most 32.
    const std::size_t count = std::clamp<std::size_t>(max, 1, kMaxBatch);
    for (;;) {
      if (!socket_.is_open()) co_return unexpected(contract::UdpReceiveError::Closed);
      std::array<mmsghdr, kMaxBatch> messages{};
      std::array<iovec, kMaxBatch> parts{};
      std::uint8_t* space = receive_space();
      for (std::size_t i = 0; i < count; ++i) {
        parts[i] = iovec{space + i * kReceiveBytes, kReceiveBytes};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(socket_.native_handle(), messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT,
                                 nullptr);
      if (got > 0) {
        for (int i = 0; i < got; ++i) {
          // A datagram the kernel flags as truncated is dropped rather than passed on incomplete.
          if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
          const auto* start = static_cast<const std::uint8_t*>(parts[i].iov_base);
          into.push_back(contract::ReceivedDatagram{{start, start + messages[i].msg_len}, peer_});
        }
        // Returns once into holds something; a round of only truncated datagrams reads again.
        if (!into.empty()) co_return Expected<void, contract::UdpReceiveError>();
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [error] = co_await socket_.async_wait(asio::ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (!error) continue;
      }
      close();
      co_return unexpected(contract::UdpReceiveError::Closed);
    }
  }

  bool is_open() const override { return socket_.is_open(); }

  void close() override {
    boost::system::error_code ignored;
    // The error-code overload keeps close from throwing; a pending async_wait then ends with an
    // error, and its caller closes and returns.
    socket_.close(ignored);
  }

 private:
  asio::ip::udp::socket socket_;
  contract::Destination peer_;  // answers come from where the flow sends
};

}  // namespace

asio::awaitable<Expected<contract::UdpSessionPtr, TunRuntimeError>> DirectOutbound::open_udp(
    contract::Destination target, contract::UdpSetupObserver) {
  auto connector = connector_;
  const auto address = target.host().ip_address();
  // Only an IP literal can be reached; a host without an IP address fails with Kind::Failed.
  if (!address) co_return unexpected(TunRuntimeError(TunRuntimeError::Kind::Failed));
  auto socket = co_await connector->open_udp(asio::ip::udp::endpoint(*address, target.port()));
  if (!socket) co_return unexpected(TunRuntimeError::direct(socket.error()));
  // The target becomes peer_, the source given to every answer.
  co_return std::make_unique<DirectUdpSession>(std::move(*socket), std::move(target));
}

}  // namespace qc::tun
