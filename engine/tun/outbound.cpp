/*
 * Builds TunOutbound handles of each kind around one shared contract::Outbound and recovers the
 * concrete object behind a handle by its kind. Pools are checked by TunOutboundPool::create before
 * they are wrapped. Opening a TCP stream goes to the held object, whatever the kind.
 */
#include "tun/outbound.h"

#include "tun/pool.h"
#include "tun/routed.h"

namespace qc::tun {

TunOutbound TunOutbound::direct(SharedDirectConnector connector) {
  return TunOutbound(Kind::Direct, std::make_shared<DirectOutbound>(std::move(connector)));
}
TunOutbound TunOutbound::pool(std::shared_ptr<TunOutboundPool> pool) { return TunOutbound(Kind::Pool, std::move(pool)); }
TunOutbound TunOutbound::routed(std::shared_ptr<RoutedTun> routed) {
  return TunOutbound(Kind::Routed, std::move(routed));
}

Expected<TunOutbound, TunRuntimeError> TunOutbound::make_pool(std::vector<TunOutbound> candidates) {
  auto pool = TunOutboundPool::create(std::move(candidates));
  if (!pool) return unexpected(pool.error());
  return TunOutbound::pool(std::move(*pool));
}

Expected<std::pair<TunOutbound, std::shared_ptr<TunOutboundPool>>, TunRuntimeError> TunOutbound::pool_with_handle(
    std::vector<TunOutbound> candidates) {
  auto pool = TunOutboundPool::create(std::move(candidates));
  if (!pool) return unexpected(pool.error());
  // The pointer is copied before it is moved, so the returned outbound and the runtime's handle
  // share one pool.
  auto handle = *pool;
  return std::make_pair(TunOutbound::pool(std::move(*pool)), std::move(handle));
}

std::shared_ptr<TunOutboundPool> TunOutbound::pool_handle() const {
  // The static cast holds because only pool() sets Kind::Pool, and it always wraps a
  // TunOutboundPool; any other kind gives nullptr.
  return kind_ == Kind::Pool ? std::static_pointer_cast<TunOutboundPool>(handle_) : nullptr;
}

std::shared_ptr<RoutedTun> TunOutbound::routed_handle() const {
  return kind_ == Kind::Routed ? std::static_pointer_cast<RoutedTun>(handle_) : nullptr;
}

const SharedDirectConnector& TunOutbound::direct_connector() const {
  return static_cast<const DirectOutbound&>(*handle_).connector();
}

boost::asio::awaitable<Expected<contract::OpenedTcp, TunRuntimeError>> TunOutbound::open_tcp(
    contract::Destination destination) const {
  // The handle stays alive for the whole open, whatever happens to this copy.
  auto held = handle_;
  co_return co_await held->open_tcp(std::move(destination));
}

// An empty handle, as a moved-from copy leaves, prints "Proxy([NONE])" instead of dereferencing
// null.
std::string TunOutbound::debug_string() const { return handle_ ? handle_->debug_string() : "Proxy([NONE])"; }

}  // namespace qc::tun
