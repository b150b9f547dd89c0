#pragma once
// The Hysteria 2 client as an outbound: one QUIC stream per TCP connection
// over the client's session, every UDP flow over the session's datagrams.

#include <memory>
#include <mutex>

#include "outbounds/proxy_outbound.h"

namespace qc::hysteria2 {
class Hysteria2Client;
}

namespace qc::outbounds {

class Hysteria2UdpMux;

class Hysteria2Outbound final : public ProxyOutbound {
 public:
  explicit Hysteria2Outbound(std::shared_ptr<hysteria2::Hysteria2Client> client) : client_(std::move(client)) {}

  boost::asio::awaitable<Expected<contract::OpenedTcp, contract::TunRuntimeError>> open_tcp(
      contract::Destination destination) override;
  // A session id per flow on the client's current session.
  boost::asio::awaitable<Expected<contract::UdpSessionPtr, contract::TunRuntimeError>> open_udp(
      contract::Destination target, contract::UdpSetupObserver observer) override;
  // The session's connection belongs to the old path: it is closed.
  void renew_for_network_change() override;
  // False while the server has not offered UDP.
  bool carries_udp() const override;
  boost::asio::awaitable<Expected<std::string, runtime::StartError>> verify_egress(
      runtime::VerificationConfig verification) override;
  std::string debug_string() const override { return "Hysteria2([CLIENT])"; }

  const std::shared_ptr<hysteria2::Hysteria2Client>& client() const noexcept { return client_; }

 private:
  std::shared_ptr<hysteria2::Hysteria2Client> client_;
  std::mutex udp_lock_;
  std::weak_ptr<Hysteria2UdpMux> udp_;  // while flows use it
};

// The data plane's outbound of a client.
tun::TunOutbound hysteria2(std::shared_ptr<hysteria2::Hysteria2Client> client);

OutboundProtocol hysteria2_protocol();

}  // namespace qc::outbounds
