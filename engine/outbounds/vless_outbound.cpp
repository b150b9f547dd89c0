// The data plane's use of the VLESS+REALITY+Vision client.
#include "outbounds/vless_outbound.h"

#include <unordered_map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "contract/host.h"
#include "kit/select.h"
#include "runtime/egress_check.h"
#include "tun/udp_backend.h"
#include "tun/udp_tables.h"
#include "vless/client.h"
#include "vless/udp_session.h"

namespace qc::outbounds {

namespace asio = boost::asio;
using contract::TunRuntimeError;
using runtime::StartError;
using tun::FlowKey;
using tun::FlowKeyHash;
using tun::SampleObserver;
using tun::TunDiagnostics;
using tun::TunUdpDatagram;
using tun::UdpBackendSettings;
using Clock = std::chrono::steady_clock;
using Datagrams = kit::ChannelReceiver<TunUdpDatagram>;
using Answers = kit::ChannelSender<TunUdpDatagram>;

namespace {

TunRuntimeError wrap(const vless::VlessRealityVisionRuntimeError& error) {
  return TunRuntimeError::outbound(error.message());
}

// The stream's errors are the client's own, shown by their message. Its
// half-close is the session's close (close_notify, then the transport's
// half-close); the server still sends what it has after it.
class VlessByteStream final : public contract::ByteStream {
 public:
  explicit VlessByteStream(vless::StreamPtr stream) : stream_(std::move(stream)) {}
  asio::awaitable<Expected<std::size_t, TunRuntimeError>> read(std::span<std::uint8_t> buffer) override {
    auto read = co_await stream_->read(buffer);
    if (!read) co_return unexpected(wrap(read.error()));
    co_return *read;
  }
  asio::awaitable<Expected<void, TunRuntimeError>> write_all(std::span<const std::uint8_t> bytes) override {
    auto written = co_await stream_->write_all(bytes);
    if (!written) co_return unexpected(wrap(written.error()));
    co_return Expected<void, TunRuntimeError>();
  }
  asio::awaitable<Expected<void, TunRuntimeError>> shutdown_write() override {
    if (closed_) co_return Expected<void, TunRuntimeError>();
    closed_ = true;
    auto closed = co_await stream_->close();
    if (!closed) co_return unexpected(wrap(closed.error()));
    co_return Expected<void, TunRuntimeError>();
  }
  bool close_is_checked() const noexcept override { return true; }

 private:
  vless::StreamPtr stream_;
  bool closed_ = false;
};

class VlessTraceStream final : public runtime::TraceStream {
 public:
  explicit VlessTraceStream(vless::StreamPtr stream) : stream_(std::move(stream)) {}
  asio::awaitable<bool> write_all(std::span<const std::uint8_t> bytes) override {
    co_return (co_await stream_->write_all(bytes)).has_value();
  }
  asio::awaitable<std::optional<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto read = co_await stream_->read(buffer);
    if (!read) co_return std::nullopt;
    co_return *read;
  }
  asio::awaitable<void> finish() override { (void)co_await stream_->close(); }

 private:
  vless::StreamPtr stream_;
};

// One UDP flow over XUDP: opens the session to `target` (reporting the open's
// duration and outcome to `observed`), then moves payloads from `uplink` and
// hands every answer payload to `answer` until the session ends. Success when
// the session ended without error.
using VlessAnswer = std::function<bool(std::vector<std::uint8_t> payload)>;  // false: stop
asio::awaitable<bool> run_vless_udp_flow(std::shared_ptr<vless::VlessRealityVisionClient> client,
                                         contract::Destination target,
                                         kit::ChannelReceiver<std::vector<std::uint8_t>> uplink, VlessAnswer answer,
                                         std::function<void(std::chrono::nanoseconds, bool)> observed) {
  const auto started = std::chrono::steady_clock::now();
  auto session = co_await client->open_udp(std::move(target));
  if (observed) observed(std::chrono::steady_clock::now() - started, session.has_value());
  if (!session) co_return false;
  auto executor = co_await asio::this_coro::executor;
  auto [packets_in, packets_out] = kit::make_channel<vless::XudpPacket>(64);
  auto forward = [](kit::ChannelReceiver<vless::XudpPacket> packets, VlessAnswer deliver) -> asio::awaitable<bool> {
    for (;;) {
      auto packet = co_await packets.receive();
      if (!packet) co_return false;  // the session's packet queue closed
      if (!deliver(std::move(packet->payload))) co_return false;
    }
  };
  auto [order, run_fault, ran, forward_fault, forwarded] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, (*session)->run(std::move(uplink), std::move(packets_in)), asio::deferred),
          asio::co_spawn(executor, forward(std::move(packets_out), std::move(answer)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0 && !run_fault) co_return ran.has_value();
  co_return false;
}

constexpr std::size_t kFlowQueue = 64;


struct VlessReply {
  FlowKey key;
  std::uint64_t serial;
  std::vector<std::uint8_t> payload;
};

struct VlessFlow {
  kit::ChannelSender<std::vector<std::uint8_t>> payloads;
  kit::TaskId task = 0;
  std::uint64_t serial = 0;
  Clock::time_point last_seen;
  contract::Destination target;
};
using VlessFlows = std::unordered_map<FlowKey, VlessFlow, FlowKeyHash>;

asio::awaitable<void> vless_flow(std::shared_ptr<vless::VlessRealityVisionClient> client, FlowKey key,
                                 std::uint64_t serial, contract::Destination target,
                                 kit::ChannelReceiver<std::vector<std::uint8_t>> uplink,
                                 kit::ChannelSender<VlessReply> replies, std::shared_ptr<VlessFlows> flows,
                                 std::shared_ptr<TunDiagnostics> diagnostics, SampleObserver observer) {
  auto deliver = [&replies, &diagnostics, key, serial](std::vector<std::uint8_t> payload) {
    return !tun::offer_udp(replies, VlessReply{key, serial, std::move(payload)}, *diagnostics);
  };
  const bool ok = co_await run_vless_udp_flow(std::move(client), std::move(target), std::move(uplink), deliver, observer);
  if (!ok) TunDiagnostics::add(diagnostics->udp_flow_errors);
  if (auto found = flows->find(key); found != flows->end() && found->second.serial == serial) flows->erase(found);
}

}  // namespace

asio::awaitable<bool> VlessOutbound::run_udp(contract::UdpRelayIo io) {
  const auto& client = client_;
  Datagrams input = std::move(io.input);
  Answers output = std::move(io.output);
  const UdpBackendSettings& settings = io.settings;
  const SampleObserver& observer = io.observer;
  auto executor = co_await asio::this_coro::executor;
  auto& diagnostics = *settings.diagnostics;
  auto flows = std::make_shared<VlessFlows>(0, FlowKeyHash{tun::random_hash_seed()});
  auto [reply_sender, replies] = kit::make_channel<VlessReply>(tun::bounded(settings.capacity));
  kit::TaskSet tasks(executor);
  kit::Interval interval(executor, settings.idle);
  std::uint64_t next_serial = 1;
  auto prune = [&](Clock::time_point now) {
    for (auto it = flows->begin(); it != flows->end();) {
      auto next = std::next(it);
      if (tun::is_idle(it->second.last_seen, now, settings.idle)) {
        tasks.abort(it->second.task);
        flows->erase(it);
      }
      it = next;
    }
  };
  for (;;) {
    bool progressed = false;
    auto datagram = input.try_receive();
    if (!datagram && datagram.error() == kit::TryReceiveError::Closed) {
      co_await tasks.abort_and_wait();
      co_return true;
    }
    if (datagram) {
      progressed = true;
      const auto now = Clock::now();
      prune(now);
      const FlowKey key{datagram->source, datagram->destination};
      auto found = flows->find(key);
      if (found == flows->end()) {
        if (flows->size() >= settings.capacity && !flows->empty()) {
          auto oldest = flows->begin();
          for (auto it = flows->begin(); it != flows->end(); ++it) {
            if (it->second.last_seen < oldest->second.last_seen) oldest = it;
          }
          tasks.abort(oldest->second.task);
          flows->erase(oldest);
        }
        auto [payload_sender, payload_receiver] = kit::make_channel<std::vector<std::uint8_t>>(kFlowQueue);
        const std::uint64_t serial = next_serial++;
        const auto id = tasks.spawn("VLESS UDP flow",
                                    vless_flow(client, key, serial, datagram->target, std::move(payload_receiver),
                                               reply_sender, flows, settings.diagnostics, observer));
        found = flows->emplace(key, VlessFlow{std::move(payload_sender), id, serial, now, datagram->target}).first;
      }
      found->second.last_seen = now;
      if (tun::offer_udp(found->second.payloads, std::move(datagram->payload), diagnostics)) {
        tasks.abort(found->second.task);
        flows->erase(found);
      }
    }
    auto reply = replies.try_receive();
    if (reply) {
      progressed = true;
      auto found = flows->find(reply->key);
      if (found != flows->end() && found->second.serial == reply->serial) {
        found->second.last_seen = Clock::now();
        if (tun::offer_udp(output, tun::answer_for(reply->key, std::move(reply->payload), found->second.target), diagnostics)) {
          co_return false;
        }
      }
    }
    if (progressed) continue;
    if (tasks.empty()) {
      auto [order, input_error, reply_error, tick_fault] =
          co_await asio::experimental::make_parallel_group(
              asio::bind_executor(executor, input.async_wait_ready(asio::deferred)),
              asio::bind_executor(executor, replies.async_wait_ready(asio::deferred)),
              asio::co_spawn(executor, tun::tick(interval), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (!tick_fault) prune(Clock::now());
    } else {
      auto [order, input_error, reply_error, tick_fault, join_error, exit] =
          co_await asio::experimental::make_parallel_group(
              asio::bind_executor(executor, input.async_wait_ready(asio::deferred)),
              asio::bind_executor(executor, replies.async_wait_ready(asio::deferred)),
              asio::co_spawn(executor, tun::tick(interval), asio::deferred),
              asio::bind_executor(executor, tasks.async_join_next(asio::deferred)))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (!tick_fault) prune(Clock::now());
    }
  }
}

asio::awaitable<Expected<contract::OpenedTcp, TunRuntimeError>> VlessOutbound::open_tcp(
    contract::Destination destination) {
  auto client = client_;
  auto stream = co_await client->open_tcp(std::move(destination));
  if (!stream) co_return unexpected(wrap(stream.error()));
  co_return contract::OpenedTcp{std::make_unique<VlessByteStream>(std::move(*stream)), nullptr};
}

asio::awaitable<Expected<std::string, StartError>> VlessOutbound::verify_egress(
    runtime::VerificationConfig verification) {
  auto client = client_;
  auto destination = contract::Destination::parse(verification.host, verification.port);
  if (!destination) co_return unexpected(StartError::invalid_configuration);
  auto stream = co_await client->open_tcp(std::move(*destination));
  if (!stream) co_return unexpected(StartError::connection_failed);
  VlessTraceStream trace(std::move(*stream));
  co_return co_await runtime::check_egress_on(trace, verification);
}

tun::TunOutbound vless(std::shared_ptr<vless::VlessRealityVisionClient> client) {
  return tun::TunOutbound::proxy(std::make_shared<VlessOutbound>(std::move(client)));
}

std::shared_ptr<vless::VlessRealityVisionClient> vless_client_of(const tun::TunOutbound& outbound) {
  if (!outbound.is_proxy_client()) return nullptr;
  auto found = std::dynamic_pointer_cast<VlessOutbound>(outbound.shared());
  return found ? found->client() : nullptr;
}

namespace {

asio::awaitable<Expected<std::shared_ptr<ProxyOutbound>, StartError>> make_vless(
    core::EndpointConfig endpoint, asio::ip::tcp::endpoint server, std::shared_ptr<ProxyOutbound> relay,
    ClientSettings settings) {
  std::shared_ptr<vless::VlessRealityVisionClient> upstream;
  if (relay) {
    auto relay_client = std::dynamic_pointer_cast<VlessOutbound>(relay);
    if (!relay_client) co_return unexpected(StartError::unsupported_profile);
    upstream = relay_client->client();
  }
  vless::VlessRealityVisionRuntimeOptions options{.server_address = server,
                                                  .timeout = settings.timeout,
                                                  .reality_client_version = settings.reality_client_version,
                                                  .initial_padding_bytes = settings.initial_padding_bytes,
                                                  .socket_protector = settings.socket_protector,
                                                  .require_socket_protection = settings.require_socket_protection,
                                                  .upstream_relay = std::move(upstream)};
  auto config = vless::VlessRealityVisionClientConfig::from_endpoint(*endpoint.vless(), std::move(options));
  if (!config) co_return unexpected(StartError::invalid_configuration);
  config->trust_anchors = settings.reality_trust_anchors;
  auto client = vless::VlessRealityVisionClient::create(std::move(*config));
  if (!client) co_return unexpected(StartError::invalid_configuration);
  co_return std::make_shared<VlessOutbound>(std::move(*client));
}

}  // namespace

OutboundProtocol vless_protocol() {
  return OutboundProtocol{[](const core::EndpointConfig& endpoint) { return endpoint.vless() != nullptr; }, true,
                          &make_vless};
}

}  // namespace qc::outbounds
