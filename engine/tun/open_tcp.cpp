#include "tun/open_tcp.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "kit/select.h"
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hysteria2/client.h"
#include "tun/routed.h"

namespace qc::tun {

namespace asio = boost::asio;
using Kind = TunRuntimeError::Kind;
using Result = Expected<OpenedOutbound, TunRuntimeError>;

namespace {

asio::awaitable<Result> open_direct(const contract::DirectConnector& connector, const contract::Destination& destination) {
  auto address = destination.host().ip_address();
  if (!address) co_return unexpected(TunRuntimeError(Kind::ConfigInvalid));
  auto socket = co_await connector.open_tcp(asio::ip::tcp::endpoint(*address, destination.port()));
  if (!socket) co_return unexpected(TunRuntimeError::direct(socket.error()));
  co_return OpenedOutbound{OpenedTcp(std::move(*socket)), std::nullopt};
}

asio::awaitable<Result> open_hysteria2(std::shared_ptr<hysteria2::Hysteria2Client> client,
                                       const contract::Destination& destination) {
  auto session = co_await client->usable_session();
  if (!session) co_return unexpected(TunRuntimeError::hysteria2(session.error()));
  auto stream = co_await client->open_tcp_on(*session, destination);
  if (!stream) {
    // Retried once, and only when the session's connection has ended meanwhile.
    if (!(*session)->close_reason()) co_return unexpected(TunRuntimeError::hysteria2(stream.error()));
    auto replacement = co_await client->reconnect_if_current(*session);
    if (!replacement) co_return unexpected(TunRuntimeError::hysteria2(replacement.error()));
    stream = co_await client->open_tcp_on(*replacement, destination);
    if (!stream) co_return unexpected(TunRuntimeError::hysteria2(stream.error()));
  }
  co_return OpenedOutbound{OpenedTcp(std::move(*stream)), std::nullopt};
}

asio::awaitable<Result> dial_candidates(std::shared_ptr<TunOutboundPool> pool, contract::Destination destination) {
  const std::uint32_t network = pool->network();
  const std::vector<std::size_t> order = pool->order();
  for (std::size_t index : order) {
    auto candidate = pool->candidate(index);
    if (!candidate) continue;
    const auto started = std::chrono::steady_clock::now();
    auto opened = co_await open_tcp(*candidate, destination);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    pool->record_setup(network, index, elapsed, opened.has_value());
    if (opened) {
      pool->dialed(network, order.front(), index);
      co_return opened;
    }
  }
  co_return unexpected(TunRuntimeError(Kind::TcpRelay));
}

asio::awaitable<void> lease_interrupted(ConnectionLease& lease) { co_await lease.interrupted(); }

asio::awaitable<Result> open_pool(std::shared_ptr<TunOutboundPool> pool, contract::Destination destination) {
  ConnectionLease lease = pool->connections()->lease(false);
  if (pool->is_interrupted()) co_return unexpected(TunRuntimeError(Kind::PoolReplaced));
  auto executor = co_await asio::this_coro::executor;
  auto [order, interrupt_fault, dial_fault, dialed] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, lease_interrupted(lease), asio::deferred),
          asio::co_spawn(executor, dial_candidates(pool, std::move(destination)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The interruption wins whenever it has come, even when a dial finished too.
  if (pool->is_interrupted()) co_return unexpected(TunRuntimeError(Kind::PoolReplaced));
  if (dial_fault) std::rethrow_exception(dial_fault);
  if (!dialed) co_return std::move(dialed);
  dialed->lease.emplace(std::move(lease));
  co_return std::move(dialed);
}

asio::awaitable<Result> open_routed(std::shared_ptr<RoutedTun> routed, contract::Destination destination) {
  auto address = destination.host().ip_address();
  if (!address) co_return unexpected(TunRuntimeError(Kind::ConfigInvalid));
  auto decision = routed->route(*address, destination.port(), false);
  if (!decision) co_return unexpected(decision.error());
  switch (decision->kind) {
    case RouteDecision::Kind::Block:
      co_return unexpected(TunRuntimeError(Kind::BlockedByPolicy));
    case RouteDecision::Kind::Direct: {
      auto socket = co_await routed->direct()->open_tcp(asio::ip::tcp::endpoint(decision->address, decision->port));
      if (!socket) co_return unexpected(TunRuntimeError::direct(socket.error()));
      co_return OpenedOutbound{OpenedTcp(std::move(*socket)), std::nullopt};
    }
    case RouteDecision::Kind::Proxy:
      break;
  }
  co_return co_await open_tcp(std::move(*decision->outbound), std::move(*decision->destination));
}

}  // namespace

asio::awaitable<Result> open_tcp(TunOutbound outbound, contract::Destination destination) {
  switch (outbound.kind()) {
    case TunOutbound::Kind::VlessRealityVision: {
      auto stream = co_await open_vless_stream(outbound.vless_client(), std::move(destination));
      if (!stream) co_return unexpected(stream.error());
      co_return OpenedOutbound{OpenedTcp(std::move(*stream)), std::nullopt};
    }
    case TunOutbound::Kind::Hysteria2:
      co_return co_await open_hysteria2(outbound.hysteria2_client(), destination);
    case TunOutbound::Kind::Direct:
      co_return co_await open_direct(*outbound.direct_connector(), destination);
    case TunOutbound::Kind::Pool:
      co_return co_await open_pool(outbound.pool_handle(), std::move(destination));
    case TunOutbound::Kind::Routed:
      co_return co_await open_routed(outbound.routed_handle(), std::move(destination));
  }
  co_return unexpected(TunRuntimeError(Kind::ConfigInvalid));
}

}  // namespace qc::tun
