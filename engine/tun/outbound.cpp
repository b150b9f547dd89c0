#include "tun/outbound.h"

#include "tun/pool.h"
#include "tun/routed.h"

namespace qc::tun {

Expected<TunOutbound, TunRuntimeError> TunOutbound::make_pool(std::vector<TunOutbound> candidates) {
  auto pool = TunOutboundPool::create(std::move(candidates));
  if (!pool) return unexpected(pool.error());
  return TunOutbound::pool(std::move(*pool));
}

Expected<std::pair<TunOutbound, std::shared_ptr<TunOutboundPool>>, TunRuntimeError> TunOutbound::pool_with_handle(
    std::vector<TunOutbound> candidates) {
  auto pool = TunOutboundPool::create(std::move(candidates));
  if (!pool) return unexpected(pool.error());
  auto handle = *pool;
  return std::make_pair(TunOutbound::pool(std::move(*pool)), std::move(handle));
}

bool TunOutbound::same_as(const TunOutbound& other) const noexcept {
  if (handle_.index() != other.handle_.index()) return false;
  return std::visit(
      [&](const auto& mine) {
        using T = std::decay_t<decltype(mine)>;
        return mine.get() == std::get<T>(other.handle_).get();
      },
      handle_);
}

std::string TunOutbound::debug_string() const {
  switch (kind()) {
    case Kind::VlessRealityVision: return "VlessRealityVision([CLIENT])";
    case Kind::Hysteria2: return "Hysteria2([CLIENT])";
    case Kind::Direct: return "Direct([CONNECTOR])";
    case Kind::Pool: return pool_handle()->debug_string();
    case Kind::Routed: return routed_handle()->debug_string();
  }
  return {};
}

}  // namespace qc::tun
