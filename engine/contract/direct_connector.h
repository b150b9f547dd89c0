#pragma once
// Opens untunnelled ("direct") TCP and UDP sockets. Every new descriptor goes
// through the socket protector (when one is configured) after it exists and
// before it connects; a refused descriptor is closed and never used.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "contract/errors.h"
#include "contract/socket_protector.h"
#include "contract/timeout_policy.h"
#include "kit/expected.h"

namespace qc::contract {

class DirectConnector {
 public:
  static constexpr std::chrono::seconds kTimeoutLimit{60};

  // The connect time-out must lie in (0, 60 s]; require_protection needs a
  // protector. Either failure is InvalidConfiguration.
  static Expected<DirectConnector, DirectError> create(Duration timeout, SharedSocketProtector protector,
                                                       bool require_protection);

  Duration timeout() const noexcept { return timeout_; }
  const SharedSocketProtector& protector() const noexcept { return protector_; }
  bool require_protection() const noexcept { return require_protection_; }

  // Debug: DirectConnector { timeout: .., protection: true|false } (the protector is not shown).
  std::string debug_string() const;

  // A connected non-blocking TCP stream on the caller's executor. Socket
  // creation fails: SocketCreation; refused protection: ProtectionFailed;
  // the connect takes longer than the time-out: ConnectTimedOut; any connect
  // error: ConnectFailed. Nothing is retried. Throws operation_aborted when
  // the calling task is cancelled.
  boost::asio::awaitable<Expected<boost::asio::ip::tcp::socket, DirectError>> open_tcp(
      boost::asio::ip::tcp::endpoint target) const;

  // A non-blocking UDP socket bound to the unspecified address of the
  // target's family (port 0), protected, then connected to `target`. No time-out.
  boost::asio::awaitable<Expected<boost::asio::ip::udp::socket, DirectError>> open_udp(
      boost::asio::ip::udp::endpoint target) const;

 private:
  DirectConnector(Duration timeout, SharedSocketProtector protector, bool require_protection)
      : timeout_(timeout), protector_(std::move(protector)), require_protection_(require_protection) {}

  Duration timeout_;
  SharedSocketProtector protector_;
  bool require_protection_;
};

// Passes a freshly bound, not yet connected UDP socket through `protector`
// (nothing to do without one). Refusal: ProtectionFailed; the caller closes.
Expected<void, DirectError> protect_udp(boost::asio::ip::udp::socket& socket, const SharedSocketProtector& protector);

}  // namespace qc::contract
