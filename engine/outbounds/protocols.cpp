// The registered proxy protocols, in the order endpoints are matched.
#include "outbounds/hysteria2_outbound.h"
#include "outbounds/proxy_outbound.h"
#include "outbounds/vless_outbound.h"

namespace qc::outbounds {

const std::vector<OutboundProtocol>& protocols() {
  // Built once, on first call; protocol_for returns the first match, so VLESS is tried before
  // Hysteria 2.
  static const std::vector<OutboundProtocol> registered{vless_protocol(), hysteria2_protocol()};
  return registered;
}

const OutboundProtocol* protocol_for(const core::EndpointConfig& endpoint) {
  for (const auto& protocol : protocols()) {
    if (protocol.serves(endpoint)) return &protocol;
  }
  return nullptr;
}

std::shared_ptr<ProxyOutbound> proxy_of(const tun::TunOutbound& outbound) {
  if (!outbound.is_proxy_client()) return nullptr;
  // Only proxy outbounds are cast; a proxy outbound that is not a ProxyOutbound still yields null.
  return std::dynamic_pointer_cast<ProxyOutbound>(outbound.shared());
}

}  // namespace qc::outbounds
