#include "tun/udp_backend.h"

#include <sys/socket.h>

#include <cerrno>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hysteria2/client.h"
#include "kit/interval.h"
#include "tun/pool.h"
#include "tun/udp_tables.h"
#include "tun/vless_glue.h"

namespace qc::tun {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Datagrams = kit::ChannelReceiver<TunUdpDatagram>;
using Answers = kit::ChannelSender<TunUdpDatagram>;
using Failure = std::optional<std::string>;

namespace {

constexpr std::size_t kDirectReceiveBytes = 65536;
constexpr std::size_t kFlowQueue = 64;

std::size_t bounded(std::size_t capacity) { return std::min<std::size_t>(std::max<std::size_t>(capacity, 1), 65536); }

asio::awaitable<void> tick(kit::Interval& interval) { co_await interval.tick(); }

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

TunUdpDatagram answer_for(const FlowKey& key, std::vector<std::uint8_t> payload, const contract::Destination& target) {
  return TunUdpDatagram{std::move(payload), key.destination, key.source, target};
}

// ---- Direct: one protected, connected socket per flow.

struct DirectReply {
  FlowKey key;
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::vector<std::uint8_t> payload;
};

struct DirectFlow {
  std::shared_ptr<asio::ip::udp::socket> socket;
  kit::TaskId receiver = 0;
  Clock::time_point last_seen;
};

using DirectFlows = std::unordered_map<FlowKey, DirectFlow, FlowKeyHash>;

asio::awaitable<void> direct_receive(FlowKey key, std::shared_ptr<asio::ip::udp::socket> socket,
                                     kit::ChannelSender<DirectReply> replies, std::shared_ptr<DirectFlows> flows,
                                     std::shared_ptr<TunDiagnostics> diagnostics) {
  std::vector<std::uint8_t> buffer(kDirectReceiveBytes);
  for (;;) {
    const ssize_t n = ::recv(socket->native_handle(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        auto [error] = co_await socket->async_wait(asio::ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
        if (!error) continue;
      }
      break;
    }
    // A datagram longer than the buffer is dropped, never delivered cut; an
    // empty one is a datagram like any other.
    if (static_cast<std::size_t>(n) > buffer.size()) {
      TunDiagnostics::add(diagnostics->udp_packet_drops);
      continue;
    }
    std::vector<std::uint8_t> payload(buffer.begin(), buffer.begin() + n);
    if (offer_udp(replies, DirectReply{key, socket, std::move(payload)}, *diagnostics)) break;
  }
  if (auto found = flows->find(key); found != flows->end() && found->second.socket == socket) flows->erase(found);
}

asio::awaitable<bool> run_direct(SharedDirectConnector connector, Datagrams input, Answers output,
                                 UdpBackendSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  auto& diagnostics = *settings.diagnostics;
  auto flows = std::make_shared<DirectFlows>(0, FlowKeyHash{random_hash_seed()});
  auto [reply_sender, replies] = kit::make_channel<DirectReply>(bounded(settings.capacity));
  kit::TaskSet receivers(executor);
  kit::Interval interval(executor, settings.idle);
  auto remove = [&](DirectFlows::iterator it) {
    receivers.abort(it->second.receiver);
    flows->erase(it);
  };

  for (;;) {
    bool progressed = false;
    auto datagram = input.try_receive();
    if (!datagram && datagram.error() == kit::TryReceiveError::Closed) {
      co_await receivers.abort_and_wait();
      co_return true;
    }
    if (datagram) {
      progressed = true;
      const FlowKey key{datagram->source, datagram->destination};
      auto found = flows->find(key);
      if (found == flows->end()) {
        if (flows->size() >= settings.capacity) {
          auto oldest = flows->begin();
          for (auto it = flows->begin(); it != flows->end(); ++it) {
            if (it->second.last_seen < oldest->second.last_seen) oldest = it;
          }
          remove(oldest);
        }
        auto socket = co_await connector->open_udp(datagram->destination);
        if (!socket) {
          TunDiagnostics::add(diagnostics.udp_flow_errors);
          continue;
        }
        auto shared = std::make_shared<asio::ip::udp::socket>(std::move(*socket));
        const auto id = receivers.spawn("UDP flow receive",
                                        direct_receive(key, shared, reply_sender, flows, settings.diagnostics));
        found = flows->emplace(key, DirectFlow{shared, id, Clock::now()}).first;
      }
      found->second.last_seen = Clock::now();
      auto socket = found->second.socket;
      auto [error, sent] = co_await socket->async_send(asio::buffer(datagram->payload), asio::as_tuple(asio::use_awaitable));
      if (error) {
        TunDiagnostics::add(diagnostics.udp_flow_errors);
        if (auto again = flows->find(key); again != flows->end() && again->second.socket == socket) remove(again);
      }
    }
    auto reply = replies.try_receive();
    if (reply) {
      progressed = true;
      auto found = flows->find(reply->key);
      if (found != flows->end() && found->second.socket == reply->socket) {
        found->second.last_seen = Clock::now();
        boost::system::error_code error;
        const auto from = reply->socket->remote_endpoint(error);
        auto target = contract::destination_from_socket(from);
        if (!error && target) {
          TunUdpDatagram answer{std::move(reply->payload), reply->key.destination, reply->key.source, std::move(*target)};
          if (offer_udp(output, std::move(answer), diagnostics)) co_return false;
        }
      }
    }
    if (progressed) continue;
    std::exception_ptr tick_fault;
    if (receivers.empty()) {
      auto [order, input_error, reply_error, tick_done] =
          co_await asio::experimental::make_parallel_group(
              asio::bind_executor(executor, input.async_wait_ready(asio::deferred)),
              asio::bind_executor(executor, replies.async_wait_ready(asio::deferred)),
              asio::co_spawn(executor, tick(interval), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      tick_fault = tick_done;
    } else {
      auto [order, input_error, reply_error, tick_done, join_error, exit] =
          co_await asio::experimental::make_parallel_group(
              asio::bind_executor(executor, input.async_wait_ready(asio::deferred)),
              asio::bind_executor(executor, replies.async_wait_ready(asio::deferred)),
              asio::co_spawn(executor, tick(interval), asio::deferred),
              asio::bind_executor(executor, receivers.async_join_next(asio::deferred)))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      tick_fault = tick_done;
    }
    if (!tick_fault) {
      const auto now = Clock::now();
      for (auto it = flows->begin(); it != flows->end();) {
        auto next = std::next(it);
        if (is_idle(it->second.last_seen, now, settings.idle)) remove(it);
        it = next;
      }
    }
  }
}

// ---- VLESS: one XUDP session per flow.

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
    return !offer_udp(replies, VlessReply{key, serial, std::move(payload)}, *diagnostics);
  };
  const bool ok = co_await run_vless_udp_flow(std::move(client), std::move(target), std::move(uplink), deliver, observer);
  if (!ok) TunDiagnostics::add(diagnostics->udp_flow_errors);
  if (auto found = flows->find(key); found != flows->end() && found->second.serial == serial) flows->erase(found);
}

asio::awaitable<bool> run_vless(std::shared_ptr<vless::VlessRealityVisionClient> client, Datagrams input,
                                Answers output, UdpBackendSettings settings, SampleObserver observer) {
  auto executor = co_await asio::this_coro::executor;
  auto& diagnostics = *settings.diagnostics;
  auto flows = std::make_shared<VlessFlows>(0, FlowKeyHash{random_hash_seed()});
  auto [reply_sender, replies] = kit::make_channel<VlessReply>(bounded(settings.capacity));
  kit::TaskSet tasks(executor);
  kit::Interval interval(executor, settings.idle);
  std::uint64_t next_serial = 1;
  auto prune = [&](Clock::time_point now) {
    for (auto it = flows->begin(); it != flows->end();) {
      auto next = std::next(it);
      if (is_idle(it->second.last_seen, now, settings.idle)) {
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
      if (offer_udp(found->second.payloads, std::move(datagram->payload), diagnostics)) {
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
        if (offer_udp(output, answer_for(reply->key, std::move(reply->payload), found->second.target), diagnostics)) {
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
              asio::co_spawn(executor, tick(interval), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (!tick_fault) prune(Clock::now());
    } else {
      auto [order, input_error, reply_error, tick_fault, join_error, exit] =
          co_await asio::experimental::make_parallel_group(
              asio::bind_executor(executor, input.async_wait_ready(asio::deferred)),
              asio::bind_executor(executor, replies.async_wait_ready(asio::deferred)),
              asio::co_spawn(executor, tick(interval), asio::deferred),
              asio::bind_executor(executor, tasks.async_join_next(asio::deferred)))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (!tick_fault) prune(Clock::now());
    }
  }
}

// ---- Hysteria 2: every flow over the client's session, told apart by session ids.

asio::awaitable<Expected<hysteria2::ReassembledUdpPacket, hysteria2::Hysteria2RuntimeError>> receive(
    std::shared_ptr<hysteria2::Hysteria2Client> client) {
  co_return co_await client->receive_udp();
}

asio::awaitable<bool> send_hysteria(hysteria2::Hysteria2Client& client, std::uint32_t session_id,
                                    const TunUdpDatagram& datagram) {
  if (!client.udp_supported()) co_return false;
  const std::uint16_t packet_id = client.next_packet_id();
  auto session = co_await client.current_session();
  if (session->close_reason()) {
    auto replaced = co_await client.reconnect_if_current(session);
    if (!replaced) co_return false;
    session = *replaced;
  }
  if (client.send_udp_on(session, datagram.target, datagram.payload, session_id, packet_id)) co_return true;
  if (!session->close_reason()) co_return false;
  auto replaced = co_await client.reconnect_if_current(session);
  if (!replaced || !(*replaced)->udp_supported()) co_return false;
  // Named: g++ 12 mishandles temporaries with destructors in co_return expressions.
  const auto resent = client.send_udp_on(*replaced, datagram.target, datagram.payload, session_id, packet_id);
  co_return resent.has_value();
}

asio::awaitable<bool> run_hysteria(std::shared_ptr<hysteria2::Hysteria2Client> client, Datagrams input,
                                   Answers output, UdpBackendSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  auto& diagnostics = *settings.diagnostics;
  auto table = UdpSessionTable::create(bounded(settings.capacity), settings.idle);
  if (!table) co_return false;
  for (;;) {
    auto datagram = input.try_receive();
    if (!datagram && datagram.error() == kit::TryReceiveError::Closed) co_return true;
    if (datagram) {
      const auto id = table->session_for({datagram->source, datagram->destination}, datagram->target, Clock::now());
      if (!co_await send_hysteria(*client, id, *datagram)) {
        TunDiagnostics::add(diagnostics.udp_flow_errors);
        if (client->connection_failed()) co_return false;
      }
      continue;
    }
    std::optional<Expected<hysteria2::ReassembledUdpPacket, hysteria2::Hysteria2RuntimeError>> received;
    if (client->udp_supported()) {
      auto [order, input_error, receive_fault, packet] =
          co_await asio::experimental::make_parallel_group(
              asio::bind_executor(executor, input.async_wait_ready(asio::deferred)),
              asio::co_spawn(executor, receive(client), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (!receive_fault) received = std::move(packet);
    } else {
      co_await input.async_wait_ready(asio::use_awaitable);
    }
    if (!received) continue;
    if (!*received) {
      if (received->error().kind() == hysteria2::Hysteria2RuntimeError::Kind::ConnectionIdle) continue;
      TunDiagnostics::add(diagnostics.udp_flow_errors);
      if (client->connection_failed()) co_return false;
      co_await pause(std::chrono::milliseconds(100));
      continue;
    }
    auto flow = table->flow_for((*received)->session_id, Clock::now());
    if (!flow || flow->second.to_string() != (*received)->address) continue;
    if (offer_udp(output, answer_for(flow->first, std::move((*received)->payload), flow->second), diagnostics)) {
      co_return false;
    }
  }
}

// ---- Pool: each flow sticks to a candidate; one backend per candidate in use.

struct CandidateNotice {
  std::size_t index;
  std::uint64_t serial;
};

asio::awaitable<void> forward_candidate(UdpBackend backend, std::size_t index, std::uint64_t serial, Answers replies,
                                        kit::ChannelSender<CandidateNotice> notices,
                                        std::shared_ptr<TunDiagnostics> diagnostics) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto answer = backend.output.try_receive();
    if (answer) {
      if (offer_udp(replies, std::move(*answer), *diagnostics)) break;
      continue;
    }
    if (answer.error() == kit::TryReceiveError::Closed) break;
    auto [order, ready_error, join_error, exit] =
        co_await asio::experimental::make_parallel_group(
            asio::bind_executor(executor, backend.output.async_wait_ready(asio::deferred)),
            asio::bind_executor(executor, backend.task->set().async_join_next(asio::deferred)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !join_error) break;
  }
  const CandidateNotice notice{index, serial};
  (void)co_await notices.send(notice);
}

struct CandidateBackend {
  kit::ChannelSender<TunUdpDatagram> input;
  kit::TaskId forwarder;
  std::uint64_t serial;
};

asio::awaitable<bool> run_pool(std::shared_ptr<TunOutboundPool> pool, Datagrams input, Answers output,
                               UdpBackendSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  auto& diagnostics = *settings.diagnostics;
  PoolUdpFlows flows(settings.capacity, settings.idle);
  std::unordered_map<std::size_t, CandidateBackend> backends;
  // Plain variables, not structured bindings: lambdas below capture them (clang 14).
  auto reply_channel = kit::make_channel<TunUdpDatagram>(bounded(settings.capacity));
  auto& reply_sender = reply_channel.first;
  auto& replies = reply_channel.second;
  auto notice_channel = kit::make_channel<CandidateNotice>(std::min<std::size_t>(bounded(settings.capacity), 64));
  auto& notice_sender = notice_channel.first;
  auto& notices = notice_channel.second;
  kit::TaskSet forwarders(executor);
  kit::Interval interval(executor, settings.idle);
  std::uint64_t next_serial = 1;

  auto backend_for = [&](std::size_t index) -> kit::ChannelSender<TunUdpDatagram>* {
    if (auto found = backends.find(index); found != backends.end()) return &found->second.input;
    auto candidate = pool->candidate(index);
    if (!candidate) return nullptr;
    std::weak_ptr<TunOutboundPool> weak = pool;
    const std::uint32_t generation = pool->network();
    SampleObserver observer = [weak, index, generation](std::chrono::nanoseconds elapsed, bool success) {
      if (auto held = weak.lock()) held->record_setup(generation, index, elapsed, success);
    };
    UdpBackend backend = spawn_udp_backend(executor, *candidate, settings, std::move(observer));
    auto sender = backend.input;
    const std::uint64_t serial = next_serial++;
    const auto id = forwarders.spawn("pool UDP forwarding", forward_candidate(std::move(backend), index, serial,
                                                                             reply_sender, notice_sender,
                                                                             settings.diagnostics));
    return &backends.emplace(index, CandidateBackend{std::move(sender), id, serial}).first->second.input;
  };
  auto drop_candidate = [&](std::size_t index) {
    if (auto found = backends.find(index); found != backends.end()) {
      forwarders.abort(found->second.forwarder);
      backends.erase(found);
    }
    pool->advance_udp(index);
    flows.forget_backend(index);
  };

  for (;;) {
    bool progressed = false;
    auto datagram = input.try_receive();
    if (!datagram && datagram.error() == kit::TryReceiveError::Closed) {
      backends.clear();
      co_await forwarders.abort_and_wait();
      co_return true;
    }
    if (datagram) {
      progressed = true;
      const FlowKey key{datagram->source, datagram->destination};
      std::optional<TunUdpDatagram> pending = std::move(*datagram);
      for (int attempt = 0; attempt < 2 && pending; ++attempt) {
        const std::size_t index = flows.assign(key, Clock::now(), *pool);
        auto* sender = backend_for(index);
        if (!sender) {
          TunDiagnostics::add(diagnostics.udp_packet_drops);
          break;
        }
        pending = offer_udp(*sender, std::move(*pending), diagnostics);
        if (pending) drop_candidate(index);  // its backend is gone: move on
      }
    }
    auto reply = replies.try_receive();
    if (reply) {
      progressed = true;
      if (offer_udp(output, std::move(*reply), diagnostics)) co_return false;
    }
    auto notice = notices.try_receive();
    if (notice) {
      progressed = true;
      auto found = backends.find(notice->index);
      if (found != backends.end() && found->second.serial == notice->serial) {
        drop_candidate(notice->index);
        co_await pause(std::chrono::milliseconds(100));
      }
    }
    if (progressed) continue;
    auto [order, input_error, reply_error, notice_error, tick_fault] =
        co_await asio::experimental::make_parallel_group(
            asio::bind_executor(executor, input.async_wait_ready(asio::deferred)),
            asio::bind_executor(executor, replies.async_wait_ready(asio::deferred)),
            asio::bind_executor(executor, notices.async_wait_ready(asio::deferred)),
            asio::co_spawn(executor, tick(interval), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!tick_fault) {
      co_await drain_finished(forwarders);
      flows.prune(Clock::now());
      const std::size_t current = pool->udp_index();
      for (auto it = backends.begin(); it != backends.end();) {
        auto next = std::next(it);
        if (it->first != current && !flows.uses(it->first)) {
          forwarders.abort(it->second.forwarder);
          backends.erase(it);
        }
        it = next;
      }
    }
  }
}

asio::awaitable<Failure> backend_body(TunOutbound outbound, Datagrams input, Answers output,
                                      UdpBackendSettings settings, SampleObserver observer) {
  bool ok = false;
  switch (outbound.kind()) {
    case TunOutbound::Kind::Direct:
      ok = co_await run_direct(outbound.direct_connector(), std::move(input), std::move(output), settings);
      break;
    case TunOutbound::Kind::VlessRealityVision:
      ok = co_await run_vless(outbound.vless_client(), std::move(input), std::move(output), settings, observer);
      break;
    case TunOutbound::Kind::Hysteria2:
      ok = co_await run_hysteria(outbound.hysteria2_client(), std::move(input), std::move(output), settings);
      break;
    case TunOutbound::Kind::Pool:
      ok = co_await run_pool(outbound.pool_handle(), std::move(input), std::move(output), settings);
      break;
    case TunOutbound::Kind::Routed:
      break;  // routed traffic is split per pool by the dispatch
  }
  if (ok) co_return std::nullopt;
  co_return std::string("UDP backend failed");
}

}  // namespace

asio::awaitable<void> drain_finished(kit::TaskSet& set) {
  auto executor = co_await asio::this_coro::executor;
  while (!set.empty()) {
    asio::steady_timer now(executor, std::chrono::nanoseconds(0));
    auto [order, join_error, exit, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::bind_executor(executor, set.async_join_next(asio::deferred)),
                                                         now.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 0 || !exit) break;
  }
}

UdpBackend spawn_udp_backend(asio::any_io_executor executor, TunOutbound outbound, const UdpBackendSettings& settings,
                             SampleObserver observer) {
  auto [input_sender, input_receiver] = kit::make_channel<TunUdpDatagram>(bounded(settings.capacity));
  auto [output_sender, output_receiver] = kit::make_channel<TunUdpDatagram>(bounded(settings.capacity));
  auto task = std::make_unique<UdpTask>(
      executor, "UDP backend",
      backend_body(std::move(outbound), std::move(input_receiver), std::move(output_sender), settings,
                   std::move(observer)));
  return UdpBackend{std::move(input_sender), std::move(output_receiver), std::move(task)};
}

}  // namespace qc::tun
