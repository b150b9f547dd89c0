/*
 * Starts and stops one connection's data plane. start validates the config and makes two bounded
 * packet channels, keeping the tunnel-facing ends in the runtime. It hands the other ends,
 * together with the shared shutdown, failure, admission, diagnostics and reset state, to the first
 * DataPlane build. A supervisor task and a periodic heap-return task then run in the runtime's
 * task set. The destructor and close both raise the shutdown watch before aborting the tasks; only
 * close waits for them to end.
 */
#include "tun/tun_runtime.h"

#include <boost/asio/this_coro.hpp>

#include "kit/heap_return.h"

namespace qc::tun {

namespace asio = boost::asio;

namespace {
// Connections and flows free their buffers when they end; the allocator keeps
// them unless told. Looked at every 10 s, given back past 4 MiB freed.
constexpr std::chrono::seconds kHeapReturnPeriod{10};
// 4 << 20 = 4,194,304 bytes, i.e. 4 MiB.
constexpr std::size_t kHeapReturnThreshold = std::size_t(4) << 20;
}  // namespace

TunRuntime::TunRuntime(asio::any_io_executor executor, std::size_t mtu, kit::ChannelSender<Packet> inbound,
                       kit::ChannelReceiver<Packet> outbound)
    : tasks_(std::move(executor)),
      inbound_packets_(std::move(inbound)),
      outbound_packets_(std::move(outbound)),
      mtu_(mtu) {}

asio::awaitable<Expected<std::unique_ptr<TunRuntime>, TunRuntimeError>> TunRuntime::start(
    TunOutbound outbound, TunRuntimeConfig config, std::shared_ptr<DataPlaneFaults> faults) {
  if (!config.is_valid()) co_return unexpected(TunRuntimeError(TunRuntimeError::Kind::ConfigInvalid));
  auto executor = co_await asio::this_coro::executor;
  // Inbound carries tunnel packets into the data plane, and the runtime keeps its sending end;
  // outbound carries packets for the tunnel, and the runtime keeps its receiving end.
  auto [inbound_sender, inbound_receiver] = kit::make_channel<Packet>(config.packet_channel_capacity);
  auto [outbound_sender, outbound_receiver] = kit::make_channel<Packet>(config.packet_channel_capacity);
  std::unique_ptr<TunRuntime> runtime(
      new TunRuntime(executor, config.mtu, std::move(inbound_sender), std::move(outbound_receiver)));
  // Created before shared is assembled because shared copies this pointer; injected faults may
  // replace the quiet period before eviction.
  runtime->admission_ =
      TcpAdmission::create(config.max_tcp_sessions, faults ? faults->quiet_before_eviction : kQuietBeforeEviction);
  // Subscribing to shutdown here lets the data plane see any later send(true).
  DataPlaneShared shared{std::move(outbound),
                         config,
                         runtime->shutdown_->subscribe(),
                         std::move(outbound_sender),
                         std::make_shared<InboundQueue>(std::move(inbound_receiver)),
                         runtime->network_reset_,
                         runtime->failure_,
                         runtime->admission_,
                         runtime->diagnostics_,
                         std::move(faults)};
  auto first = DataPlane::build(shared);
  // On a failed first build the error is returned and runtime is destroyed here, with no task
  // spawned yet.
  if (!first) co_return unexpected(first.error());
  // shared is moved into the supervisor, which needs it to rebuild the data plane.
  runtime->tasks_.spawn("data-plane supervisor", supervise_data_plane(std::move(*first), std::move(shared)));
  runtime->tasks_.spawn("heap return", kit::return_freed_heap_every(kHeapReturnPeriod, kHeapReturnThreshold));
  co_return std::move(runtime);
}

TunRuntime::~TunRuntime() {
  // Raising shutdown first also reaches subscribers outside the task set, such as those obtained
  // from shutdown_receiver().
  shutdown_->send(true);
  tasks_.abort_all();
}

// Takes ownership, and a null runtime does nothing; after the wait, the runtime is destroyed at
// scope end through the destructor.
asio::awaitable<void> TunRuntime::close(std::unique_ptr<TunRuntime> runtime) {
  if (!runtime) co_return;
  runtime->shutdown_->send(true);
  co_await runtime->tasks_.abort_and_wait();
}

std::string TunRuntime::debug_string() const {
  return "TunRuntime { mtu: " + std::to_string(mtu_) + ", failed: " + (is_failed() ? "true" : "false") + ", .. }";
}

}  // namespace qc::tun
