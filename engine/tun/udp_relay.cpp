#include "tun/udp_relay.h"

#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/task_set.h"
#include "tun/udp_tables.h"

namespace qc::tun {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Datagrams of one flow waiting for its session (while it opens, or while
// the outbound cannot take more).
constexpr std::size_t kFlowQueue = 64;
// Most datagrams handed to a session, or taken from it, in one go.
constexpr std::size_t kBatch = 32;
// Most datagrams taken from the input before others on the loop get a turn;
// below a flow's queue, so that one flow's burst reaches its session whole.
constexpr std::size_t kWakeBudget = kFlowQueue / 2;

struct Flow {
  Flow(FlowKey key, contract::Destination target, kit::ChannelSender<std::vector<std::uint8_t>> payloads)
      : key(std::move(key)), target(std::move(target)), payloads(std::move(payloads)) {}
  FlowKey key;
  contract::Destination target;  // of the latest datagram
  kit::ChannelSender<std::vector<std::uint8_t>> payloads;
  contract::UdpSessionPtr session;  // once opened
  kit::TaskId sender = 0;
  kit::TaskId receiver = 0;
  Clock::time_point last_seen;
  bool ended = false;
};
using FlowPtr = std::shared_ptr<Flow>;

class UdpRelay {
 public:
  UdpRelay(asio::any_io_executor executor, TunOutbound outbound, UdpRelayIo io)
      : outbound_(std::move(outbound)),
        input_(std::move(io.input)),
        output_(std::move(io.output)),
        settings_(std::move(io.settings)),
        observer_(std::move(io.observer)),
        diagnostics_(*settings_.diagnostics),
        flows_(0, FlowKeyHash{random_hash_seed()}),
        tasks_(executor),
        sweep_timer_(executor) {}

  // The flows' loops outlive the relay only as aborted tasks; ended flows
  // keep them from touching it.
  ~UdpRelay() {
    for (auto& [key, flow] : flows_) close(*flow);
  }

  asio::awaitable<bool> run() {
    asio::cancellation_slot own = (co_await asio::this_coro::cancellation_state).slot();
    tasks_.spawn("UDP idle sweep", sweep());
    for (;;) {
      // The wait answers to a signal of the relay's own, so that the output's
      // end can cut it short; the relay's cancellation is passed on to that
      // signal, or an aborted backend would wait here for its input while its
      // flows run on until their idle time.
      if (own.is_connected()) own.assign([this](asio::cancellation_type type) { wake_.emit(type); });
      (void)co_await input_.async_wait_ready(
          asio::bind_cancellation_slot(wake_.slot(), asio::as_tuple(asio::use_awaitable)));
      if (own.is_connected()) own.clear();
      for (std::size_t n = 0; n < kWakeBudget && !output_closed_; ++n) {
        auto datagram = input_.try_receive();
        if (!datagram) {
          if (datagram.error() == kit::TryReceiveError::Closed) co_return co_await finish(true);
          break;
        }
        handle(std::move(*datagram));
      }
      if (output_closed_) co_return co_await finish(false);
      tasks_.discard_finished();  // ended flows report through the table, not their exits
    }
  }

 private:
  asio::awaitable<bool> finish(bool result) {
    for (auto& [key, flow] : flows_) close(*flow);
    flows_.clear();
    co_await tasks_.abort_and_wait();
    co_return result;
  }

  void handle(TunUdpDatagram datagram) {
    const auto now = Clock::now();
    FlowKey key{datagram.source, datagram.destination};
    auto found = flows_.find(key);
    if (found != flows_.end() && is_idle(found->second->last_seen, now, settings_.idle)) {
      end(found->second);
      found = flows_.end();
    }
    FlowPtr flow;
    if (found != flows_.end()) {
      flow = found->second;
    } else {
      if (flows_.size() >= settings_.capacity && !flows_.empty()) evict_oldest();
      flow = open(std::move(key), datagram.target, now);
      if (flow->ended) return;  // its open failed at once: the datagram goes with it
    }
    flow->last_seen = now;
    if (!(flow->target == datagram.target)) flow->target = std::move(datagram.target);
    if (offer_udp(flow->payloads, std::move(datagram.payload), diagnostics_)) end(flow);
  }

  FlowPtr open(FlowKey key, const contract::Destination& target, Clock::time_point now) {
    auto [sender, receiver] = kit::make_channel<std::vector<std::uint8_t>>(kFlowQueue);
    auto flow = std::make_shared<Flow>(key, target, std::move(sender));
    flow->last_seen = now;
    // In the table before its loop starts: an open that fails at once ends it there.
    flows_.emplace(std::move(key), flow);
    const auto id = tasks_.spawn("UDP flow", send_loop(flow, std::move(receiver)));
    if (!flow->ended) flow->sender = id;
    return flow;
  }

  void evict_oldest() {
    auto oldest = flows_.begin();
    for (auto it = flows_.begin(); it != flows_.end(); ++it) {
      if (it->second->last_seen < oldest->second->last_seen) oldest = it;
    }
    end(oldest->second);
  }

  // Takes the flow out of the table and stops its loops (the caller's own loop
  // returns by itself).
  void end(FlowPtr flow) {
    if (auto found = flows_.find(flow->key); found != flows_.end() && found->second == flow) flows_.erase(found);
    if (!flow->ended) close(*flow);
  }
  void close(Flow& flow) {
    flow.ended = true;
    if (flow.sender) tasks_.abort(flow.sender);
    if (flow.receiver) tasks_.abort(flow.receiver);
    if (flow.session) flow.session->close();
  }

  // Opens the flow's session, then hands it the flow's datagrams batch by batch.
  asio::awaitable<void> send_loop(FlowPtr flow, kit::ChannelReceiver<std::vector<std::uint8_t>> payloads) {
    auto opened = co_await outbound_.outbound().open_udp(flow->target, observer_);
    if (flow->ended) co_return;
    if (!opened) {
      TunDiagnostics::add(diagnostics_.udp_flow_errors);
      end(flow);
      co_return;
    }
    flow->session = std::move(*opened);
    flow->receiver = tasks_.spawn("UDP flow answers", receive_loop(flow));
    std::vector<std::vector<std::uint8_t>> batch;
    batch.reserve(kBatch);
    for (;;) {
      auto [error] = co_await payloads.async_wait_ready(asio::as_tuple(asio::use_awaitable));
      if (error || flow->ended) co_return;
      batch.clear();
      while (batch.size() < kBatch) {
        auto payload = payloads.try_receive();
        if (!payload) break;
        batch.push_back(std::move(*payload));
      }
      if (batch.empty()) co_return;  // the relay let go of the flow
      const std::size_t lost = co_await flow->session->send(flow->target, batch);
      if (flow->ended) co_return;
      if (lost > 0) {
        TunDiagnostics::add(diagnostics_.udp_flow_errors, lost);
        if (!flow->session->is_open()) {
          end(flow);
          co_return;
        }
      }
    }
  }

  // Brings the session's answers back, addressed from where the client sent to.
  asio::awaitable<void> receive_loop(FlowPtr flow) {
    std::vector<contract::ReceivedDatagram> received;
    received.reserve(kBatch);
    for (;;) {
      received.clear();
      auto got = co_await flow->session->receive(received, kBatch);
      if (flow->ended) co_return;
      if (!got) {
        if (got.error() != contract::UdpReceiveError::Closed) TunDiagnostics::add(diagnostics_.udp_flow_errors);
        if (got.error() == contract::UdpReceiveError::Transient && flow->session->is_open()) continue;
        end(flow);
        co_return;
      }
      flow->last_seen = Clock::now();
      for (auto& datagram : received) {
        TunUdpDatagram answer{std::move(datagram.payload), flow->key.destination, flow->key.source,
                              std::move(datagram.source)};
        if (offer_udp(output_, std::move(answer), diagnostics_)) {
          output_closed_ = true;
          wake_.emit(asio::cancellation_type::all);
          co_return;
        }
      }
    }
  }

  // Every idle time, forgets the flows idle for longer.
  asio::awaitable<void> sweep() {
    for (;;) {
      sweep_timer_.expires_after(settings_.idle);
      auto [error] = co_await sweep_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      const auto now = Clock::now();
      std::vector<FlowPtr> idle;
      for (const auto& [key, flow] : flows_) {
        if (is_idle(flow->last_seen, now, settings_.idle)) idle.push_back(flow);
      }
      for (auto& flow : idle) end(std::move(flow));
    }
  }

  TunOutbound outbound_;
  kit::ChannelReceiver<TunUdpDatagram> input_;
  kit::ChannelSender<TunUdpDatagram> output_;
  UdpBackendSettings settings_;
  contract::UdpSetupObserver observer_;
  TunDiagnostics& diagnostics_;
  std::unordered_map<FlowKey, FlowPtr, FlowKeyHash> flows_;
  kit::TaskSet tasks_;
  asio::steady_timer sweep_timer_;
  asio::cancellation_signal wake_;  // ends the input wait: the output's end or the relay's cancellation
  bool output_closed_ = false;
};

}  // namespace

asio::awaitable<bool> run_udp_relay(TunOutbound outbound, UdpRelayIo io) {
  auto executor = co_await asio::this_coro::executor;
  UdpRelay relay(executor, std::move(outbound), std::move(io));
  co_return co_await relay.run();
}

}  // namespace qc::tun
