#pragma once
// The data plane's outbound: a cheap-to-copy handle to a VLESS+REALITY+Vision
// client, a Hysteria 2 client, the direct connector, a pool of clients or the
// routed outbound. Copies share the handle.

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kit/expected.h"
#include "contract/direct_connector.h"
#include "tun/tun_error.h"

namespace qc::vless {
class VlessRealityVisionClient;
}
namespace qc::hysteria2 {
class Hysteria2Client;
}

namespace qc::tun {

class TunOutboundPool;
class RoutedTun;

// One direct connector shared by every copy of the outbound that uses it.
using SharedDirectConnector = std::shared_ptr<const contract::DirectConnector>;

class TunOutbound {
 public:
  enum class Kind { VlessRealityVision, Hysteria2, Direct, Pool, Routed };

  static TunOutbound vless(std::shared_ptr<vless::VlessRealityVisionClient> client) { return TunOutbound(std::move(client)); }
  static TunOutbound hysteria2(std::shared_ptr<hysteria2::Hysteria2Client> client) { return TunOutbound(std::move(client)); }
  static TunOutbound direct(SharedDirectConnector connector) { return TunOutbound(std::move(connector)); }
  static TunOutbound pool(std::shared_ptr<TunOutboundPool> pool) { return TunOutbound(std::move(pool)); }
  static TunOutbound routed(std::shared_ptr<RoutedTun> routed) { return TunOutbound(std::move(routed)); }

  // A new pool of the candidates (each VLESS or Hysteria 2; at least one).
  static Expected<TunOutbound, TunRuntimeError> make_pool(std::vector<TunOutbound> candidates);
  // The same, with a second handle on the pool for the runtime.
  static Expected<std::pair<TunOutbound, std::shared_ptr<TunOutboundPool>>, TunRuntimeError> pool_with_handle(
      std::vector<TunOutbound> candidates);

  Kind kind() const noexcept { return static_cast<Kind>(handle_.index()); }
  bool is_proxy_client() const noexcept { return kind() == Kind::VlessRealityVision || kind() == Kind::Hysteria2; }

  const std::shared_ptr<vless::VlessRealityVisionClient>& vless_client() const { return std::get<0>(handle_); }
  const std::shared_ptr<hysteria2::Hysteria2Client>& hysteria2_client() const { return std::get<1>(handle_); }
  const SharedDirectConnector& direct_connector() const { return std::get<2>(handle_); }
  const std::shared_ptr<TunOutboundPool>& pool_handle() const { return std::get<3>(handle_); }
  const std::shared_ptr<RoutedTun>& routed_handle() const { return std::get<4>(handle_); }

  // Same kind and the very same shared handle.
  bool same_as(const TunOutbound& other) const noexcept;
  std::string debug_string() const;

 private:
  using Handle = std::variant<std::shared_ptr<vless::VlessRealityVisionClient>,
                              std::shared_ptr<hysteria2::Hysteria2Client>, SharedDirectConnector,
                              std::shared_ptr<TunOutboundPool>, std::shared_ptr<RoutedTun>>;
  template <class T>
  explicit TunOutbound(T handle) : handle_(std::move(handle)) {}
  Handle handle_;
};

}  // namespace qc::tun
