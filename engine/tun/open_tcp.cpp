// Opening the outbound side of one TCP connection through the data plane's
// own outbounds: directly, through a pool's candidates in order, or by the
// routed outbound's decision. Proxy clients open through outbounds/.
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "contract/socket_stream.h"
#include "kit/select.h"
#include "tun/pool.h"
#include "tun/routed.h"

namespace qc::tun {

namespace asio = boost::asio;
using Kind = TunRuntimeError::Kind;
using Result = Expected<contract::OpenedTcp, TunRuntimeError>;

namespace {

// Errors from the connector become TunRuntimeError::direct. A connected socket is wrapped in a
// SocketStream with no lease.
asio::awaitable<Result> open_socket(const contract::DirectConnector& connector, asio::ip::tcp::endpoint endpoint) {
  auto socket = co_await connector.open_tcp(endpoint);
  if (!socket) co_return unexpected(TunRuntimeError::direct(socket.error()));
  co_return contract::OpenedTcp{std::make_unique<contract::SocketStream>(std::move(*socket)), nullptr};
}

// Candidates are tried one at a time in the pool's order, and indices with no candidate are
// skipped. Each attempt's duration and outcome are recorded under the network read at the start,
// even if it changes while dialling. The first success is reported with the first index of the
// order and the winning index. If no candidate opens, or the order is empty, the result is
// TcpRelay.
asio::awaitable<Result> dial_candidates(TunOutboundPool& pool, contract::Destination destination) {
  const std::uint32_t network = pool.network();
  // The order is copied once, so a reordering during the awaits does not change this dial.
  const std::vector<std::size_t> order = pool.order();
  for (std::size_t index : order) {
    auto candidate = pool.candidate(index);
    if (!candidate) continue;
    const auto started = std::chrono::steady_clock::now();
    auto opened = co_await candidate->open_tcp(destination);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    pool.record_setup(network, index, elapsed, opened.has_value());
    if (opened) {
      pool.dialed(network, order.front(), index);
      co_return opened;
    }
  }
  co_return unexpected(TunRuntimeError(Kind::TcpRelay));
}

}  // namespace

// Only IP-literal hosts can be dialled directly; a name gives ConfigInvalid.
asio::awaitable<Result> DirectOutbound::open_tcp(contract::Destination destination) {
  auto address = destination.host().ip_address();
  if (!address) co_return unexpected(TunRuntimeError(Kind::ConfigInvalid));
  co_return co_await open_socket(*connector_, asio::ip::tcp::endpoint(*address, destination.port()));
}

asio::awaitable<Result> TunOutboundPool::open_tcp(contract::Destination destination) {
  // The lease is taken before the first interruption check, so an interruption arriving between
  // the two is still caught by the check or the race below.
  auto lease = std::make_unique<ConnectionLease>(connections_->lease(false));
  if (is_interrupted()) co_return unexpected(TunRuntimeError(Kind::PoolReplaced));
  auto executor = co_await asio::this_coro::executor;
  auto [order, interrupt_fault, dial_fault, dialed] =
      co_await kit::race(executor, lease->interrupted(), dial_candidates(*this, std::move(destination)));
  // The interruption wins whenever it has come, even when a dial finished too.
  if (is_interrupted()) co_return unexpected(TunRuntimeError(Kind::PoolReplaced));
  // A dial exception is rethrown only after the interruption check, so PoolReplaced takes
  // precedence.
  if (dial_fault) std::rethrow_exception(dial_fault);
  if (!dialed) co_return std::move(dialed);
  // The lease moves into the result and lives as long as the opened connection.
  dialed->lease = std::move(lease);
  co_return std::move(dialed);
}

asio::awaitable<Result> RoutedTun::open_tcp(contract::Destination destination) {
  auto address = destination.host().ip_address();
  if (!address) co_return unexpected(TunRuntimeError(Kind::ConfigInvalid));
  // A failed route keeps its own error, and a Block decision becomes BlockedByPolicy.
  auto decision = route(*address, destination.port(), false);
  if (!decision) co_return unexpected(decision.error());
  switch (decision->kind) {
    case RouteDecision::Kind::Block:
      co_return unexpected(TunRuntimeError(Kind::BlockedByPolicy));
    case RouteDecision::Kind::Direct:
      // The decision's address and port are dialled, and they can differ from the requested
      // destination.
      co_return co_await open_socket(*direct(), asio::ip::tcp::endpoint(decision->address, decision->port));
    case RouteDecision::Kind::Proxy:
      break;
  }
  // A Proxy decision reaches here and opens through the decided outbound with the decided
  // destination.
  co_return co_await decision->outbound->open_tcp(std::move(*decision->destination));
}

}  // namespace qc::tun
