/*
 * Performs one UDP request and response with a resolver. It opens a bound, non-blocking socket of
 * the resolver's family, lets the optional protector mark it, and hands it to an Asio socket
 * connected to the resolver. It then races a send-and-receive coroutine against a deadline timer
 * and checks the reply's header against the query.
 */
#include "dns/dns_exchange.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace qc::dns {
namespace {

namespace asio = boost::asio;
// Completion token that returns errors in a tuple instead of throwing, so every failure becomes an
// Expected error.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReceiveBytes = 65'535;

// A bound, non-blocking UDP descriptor of the resolver's family on port 0.
int open_bound_socket(const asio::ip::udp::endpoint& resolver) {
  const bool v4 = resolver.address().is_v4();
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const asio::ip::udp::endpoint any(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0);
  // The descriptor is closed on bind failure because nothing owns it yet.
  if (::bind(fd, any.data(), static_cast<socklen_t>(any.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Expected<void, DnsError> protect_socket(contract::PlatformSocket socket, const contract::SharedSocketProtector& protector) {
  if (!protector) return {};
  if (!protector->protect(socket)) return unexpected(DnsError::ProtectFailed);
  return {};
}

asio::awaitable<Expected<Bytes, DnsError>> exchange_dns(asio::ip::udp::endpoint resolver, Bytes query,
                                                        std::chrono::nanoseconds timeout,
                                                        contract::SharedSocketProtector protector) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  const int fd = open_bound_socket(resolver);
  if (fd < 0) co_return unexpected(DnsError::SocketFailed);
  // Protection is applied to the raw descriptor before Asio takes it, and the descriptor is closed
  // by hand on refusal.
  if (!protect_socket(contract::PlatformSocket::from_fd(fd), protector)) {
    ::close(fd);
    co_return unexpected(DnsError::ProtectFailed);
  }
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  // From here the Asio socket owns the descriptor; later returns rely on its destructor to close
  // it.
  socket.assign(resolver.address().is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return unexpected(DnsError::SocketFailed);
  }
  // Connecting means the socket receives only datagrams from the resolver's address and port.
  socket.connect(resolver, ec);
  if (ec) co_return unexpected(DnsError::SocketFailed);

  Bytes buffer(kReceiveBytes);
  asio::steady_timer deadline(executor);
  deadline.expires_after(timeout);
  auto exchange = [&]() -> asio::awaitable<std::optional<std::size_t>> {
    auto [send_error, sent] = co_await socket.async_send(asio::buffer(query), kNoThrow);
    if (send_error || sent != query.size()) co_return std::nullopt;
    auto [receive_error, received] = co_await socket.async_receive(asio::buffer(buffer), kNoThrow);
    if (receive_error) co_return std::nullopt;
    co_return received;
  };
  // Whichever side finishes first wins and the other is cancelled; index 0 is the exchange, and an
  // empty optional there is a send or receive error.
  auto outcome = co_await (exchange() || deadline.async_wait(kNoThrow));
  if (outcome.index() != 0 || !std::get<0>(outcome)) co_return unexpected(DnsError::LocalResolutionFailed);
  const std::size_t received = *std::get<0>(outcome);
  // The first two bytes must repeat the query's ID and the QR bit (0x80 of byte 2) must mark a
  // response; otherwise BadResponse.
  if (received < 12 || query.size() < 2 || buffer[0] != query[0] || buffer[1] != query[1] || !(buffer[2] & 0x80))
    co_return unexpected(DnsError::BadResponse);
  // The 65,535-byte receive buffer is trimmed to the datagram's actual length.
  buffer.resize(received);
  co_return buffer;
}

}  // namespace qc::dns
