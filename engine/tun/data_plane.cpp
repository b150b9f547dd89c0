#include "tun/data_plane.h"

#include <deque>

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/select.h"
#include "tun/tcp_dispatch.h"
#include "tun/udp_dispatch.h"

namespace qc::tun {

namespace asio = boost::asio;
using Kind = TunRuntimeError::Kind;
using Failure = std::optional<std::string>;

Expected<DataPlane, TunRuntimeError> DataPlane::build(const DataPlaneShared& shared) {
  if (shared.faults && shared.faults->fail_build && shared.faults->fail_build()) {
    return unexpected(TunRuntimeError(Kind::EngineSetup));
  }
  pktstack::StackBuilder builder;
  builder.enable_udp = builder.enable_tcp = builder.enable_icmp = true;
  builder.stack_buffer_size = shared.config.packet_channel_capacity;
  builder.udp_buffer_size = shared.config.udp_channel_capacity;
  builder.tcp_buffer_size = shared.config.tcp_channel_capacity;
  builder.mtu = shared.config.mtu;
  builder.tcp_rx_buffer_size = shared.config.tcp_receive_buffer_bytes;
  builder.tcp_tx_buffer_size = shared.config.tcp_send_buffer_bytes;
  // The stack's packets go straight into the tunnel writer's queue.
  builder.output = shared.outbound_packets;
  // A SYN the stack drops or refuses gives its admission slot back.
  builder.syn_dropped = [admission = std::weak_ptr<TcpAdmission>(shared.admission)](const TcpEndpoint& client,
                                                                                    const TcpEndpoint& destination) {
    if (auto held = admission.lock()) held->release(client, destination);
  };
  auto parts = std::move(builder).build();
  if (!parts || !parts->runner || !parts->tcp || !parts->udp) return unexpected(TunRuntimeError(Kind::EngineSetup));
  return DataPlane{std::make_shared<pktstack::Stack>(std::move(parts->stack)), std::move(*parts->runner),
                   std::move(*parts->tcp), std::move(*parts->udp)};
}

namespace {

void task_started(const DataPlaneShared& shared, const std::string& name) {
  if (shared.faults && shared.faults->task_started) shared.faults->task_started(name);
}

// Packets taken from the tunnel's queue at once: one lock and one wake-up per
// batch (the reader queues batches of the same size).
constexpr std::size_t kIngressBatch = 64;

// Hands every packet from the tunnel to the stack, waiting for room in it.
asio::awaitable<Failure> packet_ingress(std::shared_ptr<pktstack::Stack> stack, DataPlaneShared shared) {
  const std::string name = "packet ingress";
  task_started(shared, name);
  auto inbound = shared.inbound;
  auto guard = co_await inbound->lock.lock();
  ShutdownState shutdown(shared.shutdown);  // read without a lock while nothing changes
  auto& taken = inbound->taken;
  for (;;) {
    if (shutdown.signalled()) co_return std::nullopt;
    if (inbound->next == taken.size()) {
      taken.clear();
      inbound->next = 0;
      auto batch = inbound->packets.try_receive_some(taken, kIngressBatch);
      if (!batch) {
        if (batch.error() == kit::TryReceiveError::Closed) co_return std::nullopt;
        // Only the channel is waited on: this wait comes once per packet when
        // packets come one at a time, and a race with the shutdown signal
        // would double its cost. Shutdown is seen at the top of every pass,
        // and a task still waiting is aborted with its build on shutdown.
        co_await inbound->packets.async_wait_ready(asio::use_awaitable);
        continue;
      }
    }
    // The batch goes into the stack packet by packet without a lock (TCP into
    // its runner's inbox, serviced once after the batch); only a full stack waits.
    if (!stack->send(std::move(taken[inbound->next++]))) co_return name + " failed";
    auto handed = stack->ready_now();
    if (!handed) handed = co_await stack->flush();
    if (!*handed) co_return name + " failed";
  }
}

asio::awaitable<Failure> tcp_stack(pktstack::BoxFuture runner, DataPlaneShared shared) {
  const std::string name = "TCP stack";
  task_started(shared, name);
  auto result = co_await std::move(runner);
  if (!result) co_return name + " failed";
  co_return std::nullopt;
}

asio::awaitable<Failure> tcp_dispatch(pktstack::TcpListener listener, DataPlaneShared shared) {
  task_started(shared, "TCP dispatch");
  // Named first: g++ 12 destroys a braced temporary argument of a coroutine
  // call inside co_await twice (once in the callee's frame, once here).
  TcpDispatchContext context{shared.outbound,  shared.config.tcp_idle_timeout, shared.shutdown,
                             shared.network_reset, shared.admission, shared.diagnostics,
                             shared.config.max_tcp_sessions};
  co_return co_await run_tcp_dispatch(std::move(listener), std::move(context));
}

asio::awaitable<Failure> udp_dispatch(pktstack::UdpSocket socket, DataPlaneShared shared) {
  const std::string name = "UDP dispatch";
  task_started(shared, name);
  auto [read, write] = std::move(socket).split();
  // Named first, for the same g++ 12 fault as above.
  UdpDispatchContext context{shared.outbound, std::move(read), std::move(write), shared.shutdown, shared.network_reset,
                             shared.config.max_udp_sessions, shared.config.udp_idle_timeout, shared.diagnostics};
  const bool ok = co_await run_udp_dispatch(std::move(context));
  if (!ok) co_return name + " failed";
  co_return std::nullopt;
}

// The text a task's end leaves in the diagnostics.
std::string failure_text(const kit::TaskExit& exit) {
  switch (exit.status) {
    case kit::TaskExit::Status::Completed:
      return exit.failure ? *exit.failure : exit.name + " stopped";
    case kit::TaskExit::Status::Panicked:
      return exit.name + " panicked: " + exit.panic.value_or("unknown panic");
    case kit::TaskExit::Status::Aborted:
      break;
  }
  return "data-plane task ended: task was cancelled";
}

}  // namespace

void spawn_data_plane(DataPlane plane, const DataPlaneShared& shared, kit::TaskSet& tasks) {
  shared.diagnostics->install_close_stats(plane.listener.close_stats());
  tasks.spawn("packet ingress", packet_ingress(plane.stack, shared));
  tasks.spawn("TCP stack", tcp_stack(std::move(plane.runner), shared));
  tasks.spawn("TCP dispatch", tcp_dispatch(std::move(plane.listener), shared));
  tasks.spawn("UDP dispatch", udp_dispatch(std::move(plane.udp), shared));
}

namespace {

asio::awaitable<void> supervise(DataPlane first, DataPlaneShared shared, kit::TaskSet& tasks) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kWindow = std::chrono::seconds(300);
  constexpr std::size_t kTolerated = 4;
  auto executor = co_await asio::this_coro::executor;
  std::deque<Clock::time_point> history;
  spawn_data_plane(std::move(first), shared, tasks);

  for (;;) {
    if (shutdown_signalled(shared.shutdown)) break;
    auto [order, shutdown_error, join_error, exit] =
        co_await kit::race(executor, shared.shutdown.async_changed(asio::deferred), tasks.async_join_next(asio::deferred));
    if (shutdown_signalled(shared.shutdown)) break;
    if (join_error || !exit) {
      if (!exit && !join_error && tasks.empty()) break;  // nothing left to supervise
      continue;
    }
    co_await tasks.abort_and_wait();
    if (shutdown_signalled(shared.shutdown)) co_return;

    shared.diagnostics->record_data_plane_failure(failure_text(*exit));
    const auto now = Clock::now();
    while (!history.empty() && now - history.front() >= kWindow) history.pop_front();
    const std::size_t recent = history.size();
    if (recent > kTolerated) {
      shared.failure->set();
      co_return;
    }
    history.push_back(now);
    if (recent > 0) {
      const auto unit = shared.faults ? shared.faults->backoff_unit : std::chrono::nanoseconds(std::chrono::seconds(1));
      asio::steady_timer timer(executor, unit * (1 << (recent - 1)));
      co_await kit::race(executor, timer.async_wait(asio::deferred), wait_for_shutdown(shared.shutdown));
      if (shutdown_signalled(shared.shutdown)) co_return;
    }
    shared.admission->clear();
    auto rebuilt = DataPlane::build(shared);
    if (!rebuilt) {
      shared.failure->set();
      co_return;
    }
    TunDiagnostics::add(shared.diagnostics->data_plane_restarts);
    spawn_data_plane(std::move(*rebuilt), shared, tasks);
  }
}

}  // namespace

asio::awaitable<void> supervise_data_plane(DataPlane first, DataPlaneShared shared) {
  kit::TaskSet tasks(co_await asio::this_coro::executor);
  std::exception_ptr fault;
  try {
    co_await supervise(std::move(first), std::move(shared), tasks);
  } catch (...) {
    fault = std::current_exception();
  }
  // However the supervisor ends (aborted included), its tasks have ended first.
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await tasks.abort_and_wait();
  if (fault) std::rethrow_exception(fault);
}

}  // namespace qc::tun
