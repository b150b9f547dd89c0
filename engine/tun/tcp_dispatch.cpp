#include "tun/tcp_dispatch.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "contract/destination.h"
#include "dns/dns_transport.h"
#include "kit/select.h"
#include "kit/semaphore.h"
#include "kit/task_set.h"
#include "kit/time_limit.h"
#include "tun/relay.h"
#include "tun/routed.h"
#include "tun/stack_stream_adapter.h"

namespace qc::tun {

namespace asio = boost::asio;
using Kind = TunRuntimeError::Kind;

namespace stack_stream_detail {
asio::awaitable<Outcome> read_some(pktstack::TcpStream& stream, asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return Outcome{{}, 0};
  const std::size_t n = co_await stream.read({static_cast<std::uint8_t*>(buffer.data()), buffer.size()});
  if (n == 0) co_return Outcome{asio::error::eof, 0};
  co_return Outcome{{}, n};
}
asio::awaitable<Outcome> write_some(pktstack::TcpStream& stream, asio::const_buffer buffer) {
  if (buffer.size() == 0) co_return Outcome{{}, 0};
  auto written = co_await stream.write({static_cast<const std::uint8_t*>(buffer.data()), buffer.size()});
  if (!written) co_return Outcome{asio::error::broken_pipe, 0};
  co_return Outcome{{}, *written};
}
}  // namespace stack_stream_detail

namespace {

struct Connection {
  std::shared_ptr<pktstack::TcpStream> stream;
  TcpAdmissionPermit admission;
  kit::SemaphorePermit slot;  // empty until taken in the task (an evicted session's slot)
  kit::Semaphore slots;
  TunOutbound outbound;
  std::shared_ptr<TunDiagnostics> diagnostics;
  std::shared_ptr<TunNetworkReset> network_reset;
  std::uint64_t start_generation;
  std::chrono::nanoseconds idle;
};

asio::awaitable<void> answer_dns_over_tcp(std::shared_ptr<pktstack::TcpStream> stream,
                                          std::shared_ptr<RoutedTun> routed, std::chrono::nanoseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  StackStreamAdapter adapter(*stream, executor);
  // Whatever the exchange ends with is not counted.
  (void)co_await kit::with_timeout(limit, dns::dispatch_dns_tcp(adapter, routed->dns()));
}

asio::awaitable<void> relay_interruptible(pktstack::TcpStream& stream, contract::OpenedTcp& opened,
                                          std::chrono::nanoseconds idle, std::shared_ptr<RelayActivity> activity,
                                          Expected<void, TunRuntimeError>& result) {
  if (!opened.lease) {
    result = co_await relay(stream, *opened.stream, idle, std::move(activity));
    co_return;
  }
  // The pool's interruption is looked at before the relay's outcome; the
  // lease goes when this step ends.
  auto executor = co_await asio::this_coro::executor;
  const auto lease = std::move(opened.lease);
  auto [order, interrupt_fault, relay_fault, relayed] =
      co_await kit::race(executor, lease->interrupted(), relay(stream, *opened.stream, idle, std::move(activity)));
  if (!interrupt_fault && order[0] == 0) {
    result = unexpected(TunRuntimeError(Kind::PoolReplaced));
  } else if (relay_fault) {
    std::rethrow_exception(relay_fault);
  } else {
    result = std::move(relayed);
  }
}

asio::awaitable<void> connection_body(Connection& connection) {
  pktstack::TcpStream& stream = *connection.stream;
  const auto& target = stream.destination();
  if (connection.outbound.kind() == TunOutbound::Kind::Routed && target.port() == 53) {
    co_await answer_dns_over_tcp(connection.stream, connection.outbound.routed_handle(), connection.idle);
    co_return;
  }
  Expected<void, TunRuntimeError> result;
  auto destination = contract::destination_from_socket(target);
  if (!destination) {
    result = unexpected(TunRuntimeError::network(destination.error()));
  } else {
    auto opened = co_await connection.outbound.open_tcp(std::move(*destination));
    if (!opened) {
      result = unexpected(opened.error());
    } else {
      // While it relays, the session may give its slot to a new connection
      // once it has been quiet long enough (see TcpAdmission).
      auto activity = std::make_shared<RelayActivity>();
      connection.admission.offer_for_eviction(activity);
      co_await relay_interruptible(stream, *opened, connection.idle, std::move(activity), result);
    }
  }
  if (result) co_return;
  // Cancelled: the connection task ended on the peer's close or a network
  // change and counts that end itself.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  if (connection.network_reset->generation() != connection.start_generation) {
    TunDiagnostics::add(connection.diagnostics->tcp_network_resets);
  } else {
    connection.diagnostics->record_tcp_failure(result.error());
  }
}

// Keeps the stream alive while its close is awaited.
asio::awaitable<void> closed(std::shared_ptr<pktstack::TcpStream> stream) { co_await stream->closed(); }

asio::awaitable<void> connection_task(Connection connection) {
  auto executor = co_await asio::this_coro::executor;
  // Admitted in place of an evicted session: its slot is free once its task has ended.
  if (!connection.slot) connection.slot = co_await connection.slots.acquire();
  // Named first: g++ 12 may destroy a temporary coroutine argument twice.
  auto network = connection.network_reset->subscribe();
  auto [order, closed_fault, network_fault, network_changed, body_fault] =
      co_await kit::race(executor, closed(connection.stream),
                         network_changed_since(std::move(network), connection.start_generation),
                         connection_body(connection));
  if (order[0] == 0 && !closed_fault) {
    TunDiagnostics::add(connection.diagnostics->tcp_peer_closed_sessions);
  } else if (order[0] == 1 && !network_fault && network_changed) {
    TunDiagnostics::add(connection.diagnostics->tcp_network_resets);
  } else if (order[0] == 2 && body_fault) {
    std::rethrow_exception(body_fault);
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> run_tcp_dispatch(pktstack::TcpListener listener,
                                                             TcpDispatchContext context) {
  auto executor = co_await asio::this_coro::executor;
  kit::Semaphore slots(context.max_tcp_sessions);
  kit::TaskSet connections(executor);
  for (;;) {
    if (shutdown_signalled(context.shutdown)) {
      co_await connections.abort_and_wait();
      co_return std::nullopt;
    }
    // A finished connection task needs nothing more; its fault is discarded.
    connections.discard_finished();
    auto next = listener.try_next();
    if (!next) {
      if (next.error() == kit::TryReceiveError::Closed) co_return std::string("TCP dispatch failed");
      // None waiting: asleep until a connection or the shutdown. Neither wait
      // takes anything, so the one that loses loses nothing.
      (void)co_await kit::race(executor, context.shutdown.async_changed(asio::deferred),
                               listener.async_wait_ready(asio::deferred));
      continue;
    }
    pktstack::TcpStream stream = std::move(*next);
    auto admission = context.admission->adopt(stream.client(), stream.destination());
    if (!admission) continue;
    auto slot = slots.try_acquire();
    if (!slot && context.admission->evictions_pending() == 0) {
      TunDiagnostics::add(context.diagnostics->tcp_admission_drops);
      continue;
    }
    Connection connection{std::make_shared<pktstack::TcpStream>(std::move(stream)),
                          std::move(*admission),
                          slot ? std::move(*slot) : kit::SemaphorePermit(),
                          slots,
                          context.outbound,
                          context.diagnostics,
                          context.network_reset,
                          context.network_reset->generation(),
                          context.idle};
    connections.spawn("TCP connection", connection_task(std::move(connection)));
  }
}

}  // namespace qc::tun
