#pragma once
// The VLESS+REALITY+Vision client as an outbound: a fresh proxied stream per
// TCP connection, one XUDP session per UDP flow.

#include <memory>

#include "outbounds/proxy_outbound.h"

namespace qc::vless {
class VlessRealityVisionClient;
}

namespace qc::outbounds {

class VlessOutbound final : public ProxyOutbound {
 public:
  explicit VlessOutbound(std::shared_ptr<vless::VlessRealityVisionClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<Expected<contract::OpenedTcp, contract::TunRuntimeError>> open_tcp(
      contract::Destination destination) override;
  // One XUDP session per flow; the open is sampled.
  boost::asio::awaitable<Expected<contract::UdpSessionPtr, contract::TunRuntimeError>> open_udp(
      contract::Destination target, contract::UdpSetupObserver observer) override;
  boost::asio::awaitable<Expected<std::string, runtime::StartError>> verify_egress(
      runtime::VerificationConfig verification) override;
  std::string debug_string() const override { return "VlessRealityVision([CLIENT])"; }

  const std::shared_ptr<vless::VlessRealityVisionClient>& client() const noexcept { return client_; }

 private:
  std::shared_ptr<vless::VlessRealityVisionClient> client_;
};

// The data plane's outbound of a client.
tun::TunOutbound vless(std::shared_ptr<vless::VlessRealityVisionClient> client);
// The client behind a data-plane outbound, or null when it is no VLESS client.
std::shared_ptr<vless::VlessRealityVisionClient> vless_client_of(const tun::TunOutbound& outbound);

OutboundProtocol vless_protocol();

}  // namespace qc::outbounds
