#pragma once
// The data plane's outbound: a cheap-to-copy handle to a proxy client's
// outbound (any protocol of outbounds/), the direct connector, a pool of
// proxy outbounds or the routed outbound. Copies share the handle. Every one
// of them implements the outbound contract, so opening a stream or a UDP
// session is one call whatever the kind.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "contract/direct_connector.h"
#include "contract/outbound.h"
#include "kit/expected.h"
#include "tun/tun_error.h"

namespace qc::tun {

class TunOutboundPool;
class RoutedTun;

// One direct connector shared by every copy of the outbound that uses it.
using SharedDirectConnector = std::shared_ptr<const contract::DirectConnector>;

class TunOutbound {
 public:
  enum class Kind { Proxy, Direct, Pool, Routed };

  // A proxy client's outbound (made by outbounds/).
  static TunOutbound proxy(std::shared_ptr<contract::Outbound> outbound) {
    return TunOutbound(Kind::Proxy, std::move(outbound));
  }
  static TunOutbound direct(SharedDirectConnector connector);
  static TunOutbound pool(std::shared_ptr<TunOutboundPool> pool);
  static TunOutbound routed(std::shared_ptr<RoutedTun> routed);

  // A new pool of the candidates (each a proxy outbound; at least one).
  static Expected<TunOutbound, TunRuntimeError> make_pool(std::vector<TunOutbound> candidates);
  // The same, with a second handle on the pool for the runtime.
  static Expected<std::pair<TunOutbound, std::shared_ptr<TunOutboundPool>>, TunRuntimeError> pool_with_handle(
      std::vector<TunOutbound> candidates);

  Kind kind() const noexcept { return kind_; }
  bool is_proxy_client() const noexcept { return kind_ == Kind::Proxy; }

  // The contract every kind implements.
  contract::Outbound& outbound() const { return *handle_; }
  const std::shared_ptr<contract::Outbound>& shared() const noexcept { return handle_; }
  std::shared_ptr<TunOutboundPool> pool_handle() const;
  std::shared_ptr<RoutedTun> routed_handle() const;
  const SharedDirectConnector& direct_connector() const;

  boost::asio::awaitable<Expected<contract::OpenedTcp, TunRuntimeError>> open_tcp(
      contract::Destination destination) const;

  // Same kind and the very same shared handle.
  bool same_as(const TunOutbound& other) const noexcept {
    return kind_ == other.kind_ && handle_.get() == other.handle_.get();
  }
  std::string debug_string() const;

 private:
  TunOutbound(Kind kind, std::shared_ptr<contract::Outbound> handle) : kind_(kind), handle_(std::move(handle)) {}
  Kind kind_;
  std::shared_ptr<contract::Outbound> handle_;
};

// The direct outbound: every TCP connection and UDP flow over its own
// protected socket.
class DirectOutbound final : public contract::Outbound {
 public:
  explicit DirectOutbound(SharedDirectConnector connector) : connector_(std::move(connector)) {}
  boost::asio::awaitable<Expected<contract::OpenedTcp, TunRuntimeError>> open_tcp(
      contract::Destination destination) override;
  // A connected, protected socket per flow.
  boost::asio::awaitable<Expected<contract::UdpSessionPtr, TunRuntimeError>> open_udp(
      contract::Destination target, contract::UdpSetupObserver observer) override;
  std::string debug_string() const override { return "Direct([CONNECTOR])"; }
  const SharedDirectConnector& connector() const noexcept { return connector_; }

 private:
  SharedDirectConnector connector_;
};

}  // namespace qc::tun
