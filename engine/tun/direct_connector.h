#pragma once
// Opens the untunnelled sockets of a connection: every new socket goes through
// the platform's socket protector before it connects.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "contract/errors.h"
#include "contract/socket_protector.h"
#include "contract/timeout_policy.h"
#include "kit/expected.h"

namespace qc::tun {

class DirectConnector;
using SharedDirectConnector = std::shared_ptr<const DirectConnector>;

class DirectConnector {
 public:
  static constexpr std::chrono::seconds kTimeoutLimit{60};

  // A time-out of zero or above 60 s, or no protector while protection is
  // required, is InvalidConfiguration.
  static Expected<SharedDirectConnector, contract::DirectError> create(contract::Duration timeout,
                                                                       contract::SharedSocketProtector protector,
                                                                       bool require_protection);

  // A connected TCP socket (protected before it connects; the connect is
  // bounded by the time-out). Nothing is retried.
  boost::asio::awaitable<Expected<boost::asio::ip::tcp::socket, contract::DirectError>> open_tcp(
      boost::asio::ip::tcp::endpoint address) const;
  // A UDP socket bound to the unspecified address of the family, protected,
  // registered with `executor` and connected to `address`.
  Expected<boost::asio::ip::udp::socket, contract::DirectError> open_udp(
      const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& address) const;
  // Protection of a freshly bound UDP socket (no protector: unprotected).
  Expected<void, contract::DirectError> protect_udp(int fd) const;

  contract::Duration timeout() const noexcept { return timeout_; }
  bool has_protector() const noexcept { return protector_ != nullptr; }
  // DirectConnector { timeout: .., protection: true|false }
  std::string debug_string() const;

  DirectConnector(contract::Duration timeout, contract::SharedSocketProtector protector, bool require)
      : timeout_(timeout), protector_(std::move(protector)), require_protection_(require) {}

 private:
  Expected<void, contract::DirectError> protect(int fd) const;

  contract::Duration timeout_;
  contract::SharedSocketProtector protector_;
  bool require_protection_;
};

}  // namespace qc::tun
