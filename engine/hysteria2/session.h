#pragma once
// One authenticated QUIC + HTTP/3 session to a Hysteria 2 server, and the
// small helpers that set-up and its neighbours share.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hysteria2/client_config.h"
#include "hysteria2/quic_connection.h"
#include "hysteria2/runtime_error.h"
#include "kit/expected.h"

namespace qc::hysteria2 {

inline constexpr std::string_view HYSTERIA_UDP = "hysteria-udp";
inline constexpr int kAuthenticationOkStatus = 233;

// Released with its last reference: the connection is closed with code 0 and
// "client dropped" unless it ended before (then it keeps its first reason).
class Hysteria2Session {
 public:
  Hysteria2Session(std::shared_ptr<QuicConnection> connection, bool udp_supported)
      : connection_(std::move(connection)), udp_supported_(udp_supported) {}
  ~Hysteria2Session();
  Hysteria2Session(const Hysteria2Session&) = delete;
  Hysteria2Session& operator=(const Hysteria2Session&) = delete;

  QuicConnection& connection() const noexcept { return *connection_; }
  const std::shared_ptr<QuicConnection>& connection_handle() const noexcept { return connection_; }
  bool udp_supported() const noexcept { return udp_supported_; }
  // None while the connection is open.
  const std::optional<QuicCloseReason>& close_reason() const noexcept { return connection_->close_reason(); }

 private:
  std::shared_ptr<QuicConnection> connection_;
  bool udp_supported_;
};

using SharedSession = std::shared_ptr<Hysteria2Session>;

// Must run on the connection's event loop (socket, timers and driver live there).
boost::asio::awaitable<Expected<SharedSession, Hysteria2RuntimeError>> connect_session(
    const Hysteria2ClientConfig& config);

// Pseudo-headers first, then "hysteria-auth", "hysteria-cc-rx", "hysteria-padding".
using HeaderList = std::vector<std::pair<std::string, std::string>>;
Expected<HeaderList, Hysteria2RuntimeError> build_auth_request(const Hysteria2ClientConfig& config);

Expected<std::vector<std::uint8_t>, Hysteria2RuntimeError> random_padding(std::size_t length);
// Four entropy bytes read big-endian.
Expected<std::uint32_t, Hysteria2RuntimeError> random_u32();
Expected<void, Hysteria2RuntimeError> protect_socket(int fd, const Hysteria2ClientConfig& config);

// The unspecified address of the server's family, port 0.
boost::asio::ip::udp::endpoint local_bind_endpoint(const boost::asio::ip::udp::endpoint& server);
// The server's answer on UDP: first "hysteria-udp" value equal to "true" ignoring
// case, made only of visible ASCII or TAB.
bool parse_udp_supported(const std::optional<std::string>& first_value);
// Transport settings of a session, lowered by the Salamander salt when obfuscated.
Expected<QuicTransportSettings, Hysteria2RuntimeError> session_transport_settings(bool salamander);

// Tests shorten the idle time-out and keep-alive; nullopt restores the defaults.
void set_transport_settings_for_testing(std::optional<QuicTransportSettings> settings);

// now + duration, or no deadline when that cannot be represented.
SteadyTime deadline_after(std::chrono::nanoseconds duration);

}  // namespace qc::hysteria2
