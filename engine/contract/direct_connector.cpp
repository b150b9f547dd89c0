/*
 * Opens protected, non-blocking TCP and UDP sockets for the untunnelled connector. Each socket
 * starts as a raw descriptor held by OwnedFd and goes through the protector before it connects.
 * Ownership passes to an Asio socket only after assign succeeds, so any early return before that
 * closes the descriptor in OwnedFd's destructor. The TCP connect races writability against a
 * steady timer to enforce the configured time-out.
 */
#include "contract/direct_connector.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kit/select.h"

namespace qc::contract {
namespace {

namespace asio = boost::asio;

// Owns a raw descriptor until it is handed to an Asio socket.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor that Asio now owns.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Protection of one new descriptor: without a protector the socket is used as
// it is (a connector that requires protection always has one).
bool protect(const SharedSocketProtector& protector, int fd) {
  if (!protector) return true;
  return protector->protect(PlatformSocket::from_fd(fd)).has_value();
}

}  // namespace

Expected<DirectConnector, DirectError> DirectConnector::create(Duration timeout, SharedSocketProtector protector,
                                                               bool require_protection) {
  // The time-out must lie in (0, kTimeoutLimit]; out-of-range values are rejected before anything
  // else.
  if (!is_valid_timeout(timeout, kTimeoutLimit)) return unexpected(DirectError::InvalidConfiguration);
  if (require_protection && !protector) return unexpected(DirectError::InvalidConfiguration);
  return DirectConnector(timeout, std::move(protector), require_protection);
}

std::string DirectConnector::debug_string() const {
  return "DirectConnector { timeout: " + duration_debug_string(timeout_) +
         ", protection: " + (protector_ ? "true" : "false") + " }";
}

asio::awaitable<Expected<asio::ip::tcp::socket, DirectError>> DirectConnector::open_tcp(
    asio::ip::tcp::endpoint target) const {
  auto executor = co_await asio::this_coro::executor;
  const auto protocol = target.protocol();
  // SOCK_NONBLOCK makes ::connect return EINPROGRESS instead of blocking the executor's thread.
  OwnedFd fd(::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) co_return unexpected(DirectError::SocketCreation);
  // Protection runs before connect, so no packet leaves an unprotected socket.
  if (!protect(protector_, fd.get())) co_return unexpected(DirectError::ProtectionFailed);

  // The timer's expiry is set here, so the time-out runs from just before the connect starts.
  asio::steady_timer timer(executor, timeout_);
  // The connect is started here and its end awaited as writability, then read
  // from SO_ERROR: the socket's own connect would poll the socket once more
  // for the completion the reactor has just reported.
  const bool connected = ::connect(fd.get(), target.data(), static_cast<socklen_t>(target.size())) == 0;
  // EINTR is treated like EINPROGRESS: the connect carries on in the background and its end shows
  // up as writability.
  if (!connected && errno != EINPROGRESS && errno != EINTR) co_return unexpected(DirectError::ConnectFailed);

  asio::ip::tcp::socket socket(executor);
  boost::system::error_code error;
  socket.assign(protocol, fd.get(), error);
  if (error) co_return unexpected(DirectError::SocketCreation);
  // Released only after assign succeeds; if assign fails, OwnedFd still closes the descriptor.
  fd.release();
  // An immediate success, which loopback can give, skips the wait entirely.
  if (connected) co_return std::move(socket);

  // The connect's writability wait and the timer run together; the completion order and each one's
  // error come back.
  auto [order, wait_error, timer_error] = co_await kit::race(
      executor, socket.async_wait(asio::socket_base::wait_write, asio::deferred), timer.async_wait(asio::deferred));
  if (!wait_error) {
    int failure = 0;
    socklen_t length = sizeof(failure);
    // Writability alone does not mean success; SO_ERROR holds the connect's result, so a refused
    // connect gives non-zero here and ConnectFailed.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
      co_return unexpected(DirectError::ConnectFailed);
    }
    co_return std::move(socket);
  }
  if (timer_error == asio::error::operation_aborted && wait_error == asio::error::operation_aborted) {
    // Neither finished on its own: the calling task is being cancelled.
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // A time-out only when the timer completed first and without error; any other mix, such as the
  // wait failing with its own error, is ConnectFailed.
  if (order[0] == 1 && !timer_error) co_return unexpected(DirectError::ConnectTimedOut);
  co_return unexpected(DirectError::ConnectFailed);
}

// Applies the same protector step to a UDP socket the caller created and bound itself.
Expected<void, DirectError> protect_udp(asio::ip::udp::socket& socket, const SharedSocketProtector& protector) {
  if (!protect(protector, socket.native_handle())) return unexpected(DirectError::ProtectionFailed);
  return {};
}

asio::awaitable<Expected<asio::ip::udp::socket, DirectError>> DirectConnector::open_udp(
    asio::ip::udp::endpoint target) const {
  auto executor = co_await asio::this_coro::executor;
  const auto protocol = target.protocol();
  OwnedFd fd(::socket(protocol.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) co_return unexpected(DirectError::SocketCreation);
  // Binds the unspecified address of the target's family with port 0, so the kernel picks the
  // local port before protection runs.
  const asio::ip::udp::endpoint any(protocol, 0);
  if (::bind(fd.get(), any.data(), static_cast<socklen_t>(any.size())) != 0) {
    co_return unexpected(DirectError::SocketCreation);
  }
  if (!protect(protector_, fd.get())) co_return unexpected(DirectError::ProtectionFailed);

  asio::ip::udp::socket socket(executor);
  boost::system::error_code error;
  socket.assign(protocol, fd.get(), error);
  if (error) co_return unexpected(DirectError::ConnectFailed);
  fd.release();
  // Connecting a UDP socket only fixes its peer and sends nothing, which is why open_udp has no
  // time-out.
  socket.connect(target, error);
  if (error) co_return unexpected(DirectError::ConnectFailed);  // the socket closes on return
  co_return std::move(socket);
}

}  // namespace qc::contract
