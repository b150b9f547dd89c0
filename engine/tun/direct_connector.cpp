/*
 * Builds checked connectors and opens untunnelled TCP and UDP sockets for them. Each new socket is
 * opened, passed through protect() and only then connected. create() rejects a bad time-out, or a
 * missing protector when protection is required, before any connector exists. open_tcp races the
 * connect against the time-out on the caller's executor, while open_udp works synchronously. Each
 * failure maps to one DirectError kind.
 */
#include "tun/direct_connector.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "kit/select.h"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qc::tun {

namespace asio = boost::asio;
using contract::DirectError;

Expected<SharedDirectConnector, DirectError> DirectConnector::create(contract::Duration timeout,
                                                                     contract::SharedSocketProtector protector,
                                                                     bool require_protection) {
  if (!contract::is_valid_timeout(timeout, kTimeoutLimit)) return unexpected(DirectError::InvalidConfiguration);
  if (require_protection && !protector) return unexpected(DirectError::InvalidConfiguration);
  return std::make_shared<const DirectConnector>(timeout, std::move(protector), require_protection);
}

Expected<void, DirectError> DirectConnector::protect(int fd) const {
  // No protector means the socket stays unprotected; require_protection_ is not consulted here,
  // only in create().
  if (!protector_) return {};
  if (!protector_->protect(contract::PlatformSocket::from_fd(fd))) return unexpected(DirectError::ProtectionFailed);
  return {};
}

Expected<void, DirectError> DirectConnector::protect_udp(int fd) const { return protect(fd); }

asio::awaitable<Expected<asio::ip::tcp::socket, DirectError>> DirectConnector::open_tcp(
    asio::ip::tcp::endpoint address) const {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code error;
  socket.open(address.protocol(), error);
  if (error) co_return unexpected(DirectError::SocketCreation);
  if (auto guarded = protect(socket.native_handle()); !guarded) co_return unexpected(guarded.error());
  asio::steady_timer timer(executor, timeout_);
  // wait_for_one completes the group as soon as either the connect or the timer finishes. order
  // records which finished first.
  auto [order, connect_error, timer_error] =
      co_await asio::experimental::make_parallel_group(socket.async_connect(address, asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A successful connect is returned whatever the timer did.
  if (!connect_error) co_return std::move(socket);
  // Index 1 is the timer. If it finished first without error, the time-out expired and the connect
  // was cut short. Any other failure, such as a refused connect, is ConnectFailed.
  if (order[0] == 1 && !timer_error) co_return unexpected(DirectError::ConnectTimedOut);
  co_return unexpected(DirectError::ConnectFailed);
}

Expected<asio::ip::udp::socket, DirectError> DirectConnector::open_udp(const asio::any_io_executor& executor,
                                                                       const asio::ip::udp::endpoint& address) const {
  asio::ip::udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(address.protocol(), error);
  // Port 0 lets the system pick an ephemeral port, and the bind comes before protection so the
  // protector sees a bound socket.
  if (!error) socket.bind(asio::ip::udp::endpoint(address.protocol(), 0), error);
  if (!error) socket.non_blocking(true, error);
  // A failure in open, bind or non_blocking is reported as SocketCreation.
  if (error) return unexpected(DirectError::SocketCreation);
  if (auto guarded = protect(socket.native_handle()); !guarded) return unexpected(guarded.error());
  // On UDP, connect only fixes the peer address; its failure is ConnectFailed.
  socket.connect(address, error);
  if (error) return unexpected(DirectError::ConnectFailed);
  return std::move(socket);
}

std::string DirectConnector::debug_string() const {
  // protection reports whether a protector is present, not whether protection was required.
  return "DirectConnector { timeout: " + contract::duration_debug_string(timeout_) +
         ", protection: " + (protector_ ? "true" : "false") + " }";
}

}  // namespace qc::tun
