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

#include "kit/interval.h"
#include "tun/pool.h"
#include "tun/routed.h"
#include "tun/udp_tables.h"

namespace qc::tun {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Datagrams = kit::ChannelReceiver<TunUdpDatagram>;
using Answers = kit::ChannelSender<TunUdpDatagram>;
using Failure = std::optional<std::string>;

std::size_t bounded(std::size_t capacity) { return std::min<std::size_t>(std::max<std::size_t>(capacity, 1), 65536); }

asio::awaitable<void> tick(kit::Interval& interval) { co_await interval.tick(); }

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

TunUdpDatagram answer_for(const FlowKey& key, std::vector<std::uint8_t> payload, const contract::Destination& target) {
  return TunUdpDatagram{std::move(payload), key.destination, key.source, target};
}

namespace {

constexpr std::size_t kDirectReceiveBytes = 65536;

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

}  // namespace

asio::awaitable<bool> DirectOutbound::run_udp(contract::UdpRelayIo io) {
  const SharedDirectConnector& connector = connector_;
  Datagrams input = std::move(io.input);
  Answers output = std::move(io.output);
  const UdpBackendSettings& settings = io.settings;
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

// ---- Pool: each flow sticks to a candidate; one backend per candidate in use.

struct CandidateNotice {
  std::size_t index;
  std::uint64_t serial;
};

namespace {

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

}  // namespace

asio::awaitable<bool> RoutedTun::run_udp(contract::UdpRelayIo) {
  co_return false;  // routed traffic is split per pool by the dispatch
}

asio::awaitable<bool> TunOutboundPool::run_udp(contract::UdpRelayIo io) {
  const std::shared_ptr<TunOutboundPool> pool = shared_from_this();
  Datagrams input = std::move(io.input);
  Answers output = std::move(io.output);
  const UdpBackendSettings& settings = io.settings;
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

namespace {

asio::awaitable<Failure> backend_body(TunOutbound outbound, Datagrams input, Answers output,
                                      UdpBackendSettings settings, SampleObserver observer) {
  // Named first: g++ 12 may destroy a temporary coroutine argument twice.
  contract::UdpRelayIo io{std::move(input), std::move(output), std::move(settings), std::move(observer)};
  const bool ok = co_await outbound.outbound().run_udp(std::move(io));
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
