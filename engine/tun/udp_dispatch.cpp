/*
 * Runs the tunnel's UDP dispatch: a reader coroutine pulls the stack's datagrams, and a main loop
 * writes answers back while racing shutdown, network resets, answer readiness and the reader's
 * end. For a non-routed outbound, one UdpBackend takes every datagram and is respawned after a
 * network change, or 100 ms after it ends. For a routed outbound, RoutedDispatch answers port-53
 * queries itself through the DNS engine and routes every other datagram. It keeps one backend per
 * routing tag in numbered generations. Each generation has a forwarder that copies its answers
 * into a shared channel and reports its end on an exits channel. RoutedBackends maps each tag to
 * its current generation and each flow to the generation it was bound to, so a replaced generation
 * lives on until its flows go idle.
 */
#include "tun/udp_dispatch.h"

#include <map>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dns/dns_transport.h"
#include "kit/select.h"
#include "kit/semaphore.h"
#include "kit/task_set.h"
#include "tun/pool.h"
#include "tun/routed.h"
#include "tun/udp_backend.h"
#include "tun/udp_tables.h"

namespace qc::tun {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Tag shared by every Direct route decision, so direct datagrams go to the direct tag's current
// generation.
inline constexpr const char* kDirectTag = "__quor_direct";
// Cap on DNS answers in flight, further capped by max_udp_sessions.
constexpr std::size_t kMaxDnsTasks = 64;


// Empty when the socket address cannot become a Destination; every caller then drops the datagram.
std::optional<contract::Destination> address_target(const UdpEndpoint& destination) {
  auto target = contract::destination_from_socket(destination);
  if (!target) return std::nullopt;
  return std::move(*target);
}

// The stack's datagrams, read by a loop of their own so that waiting for one
// never races other waits. The loop touches only this state, which it shares;
// the dispatch marks it stopped before it goes.
struct StackReader {
  explicit StackReader(pktstack::UdpReadHalf read) : read(std::move(read)) {}
  pktstack::UdpReadHalf read;
  // Checked after each read resolves and after each yield, so a stopped reader delivers nothing
  // more.
  bool stopped = false;
};

// Hands every datagram of the stack to `deliver` until the stack's UDP
// socket ends (then returns) or the reader is stopped.
template <class Deliver>
asio::awaitable<void> read_stack(std::shared_ptr<StackReader> reader, Deliver deliver) {
  // Datagrams already queued come without a wait; after this many the
  // backends get a turn before their queues fill up.
  constexpr int kTurn = 32;
  // taken counts reads since the last yield: after the 32nd, one post lets other work on the
  // executor run.
  for (int taken = 0;; ++taken) {
    if (taken == kTurn) {
      taken = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (reader->stopped) co_return;
    }
    auto datagram = co_await reader->read.next();
    // An empty read means the stack's UDP socket ended; returning lets the dispatch's join on the
    // reader complete.
    if (reader->stopped || !datagram) co_return;
    deliver(std::move(*datagram));
  }
}

// ---- single mode: one backend for the outbound.

asio::awaitable<bool> run_single(UdpDispatchContext& context) {
  auto executor = co_await asio::this_coro::executor;
  auto& diagnostics = *context.diagnostics;
  const UdpBackendSettings settings{context.max_udp_sessions, context.idle, context.diagnostics};
  // The backend sits behind a shared handle so the reader always feeds the current one.
  auto backend = std::make_shared<UdpBackend>(spawn_udp_backend(executor, context.outbound, settings));
  auto network = context.network_reset->subscribe();
  bool watch_network = true;
  auto reader = std::make_shared<StackReader>(std::move(context.read));
  kit::TaskSet readers(executor);
  // Weak, so the reader's closure keeps no backend alive once run_single is gone.
  std::weak_ptr<UdpBackend> current = backend;
  readers.spawn("UDP stack reader",
                read_stack(reader, [current, diagnostics = context.diagnostics](pktstack::UdpDatagram datagram) {
                  auto held = current.lock();
                  // With no backend, the datagram is dropped.
                  if (!held) return;
                  auto target = address_target(datagram.destination);
                  // Unaddressable datagrams are dropped; whatever offer_udp hands back is ignored,
                  // so a datagram the backend does not take is lost.
                  if (!target) return;
                  (void)offer_udp(held->input,
                                  TunUdpDatagram{std::move(datagram.payload), datagram.source, datagram.destination,
                                                 std::move(*target)},
                                  *diagnostics);
                }));
  // Assigns a fresh backend over the shared object, so the running reader feeds it without being
  // restarted.
  auto respawn = [&] {
    *backend = spawn_udp_backend(executor, context.outbound, settings);
  };
  // Runs on every exit of run_single, including coroutine destruction, so the reader stops at its
  // next check.
  struct StopReader {
    StackReader& reader;
    ~StopReader() { reader.stopped = true; }
  } stop_reader{*reader};

  for (;;) {
    if (shutdown_signalled(context.shutdown)) co_return true;
    if (watch_network && network.has_changed()) {
      // Marks the change as seen so has_changed does not report it again.
      network.borrow_and_update();
      respawn();
    }
    // Answers are drained before any wait; the error tells an empty channel from a closed one.
    auto answer = backend->output.try_receive();
    if (answer) {
      // False means the stack can no longer take answers, which ends this mode.
      if (!co_await write_udp_answer(context.write, std::move(*answer), diagnostics)) co_return false;
      continue;
    }
    if (answer.error() == kit::TryReceiveError::Closed) {
      // The backend ended: restart it after 100 ms unless shutdown comes first.
      backend->task.reset();
      asio::steady_timer timer(executor, std::chrono::milliseconds(100));
      // Whichever of the 100 ms timer and shutdown completes first ends the pause.
      co_await kit::race(executor, timer.async_wait(asio::deferred), context.shutdown.async_changed(asio::deferred));
      if (shutdown_signalled(context.shutdown)) co_return true;
      respawn();
      continue;
    }
    if (watch_network) {
      auto [order, shutdown_error, network_error, ready_error, join_error, exit] =
          co_await kit::race(executor, context.shutdown.async_changed(asio::deferred),
                             network.async_changed(asio::deferred), backend->output.async_wait_ready(asio::deferred),
                             readers.async_join_next(asio::deferred));
      // order[0] is the index of the first completion: 0 shutdown, 1 network, 2 answer ready, 3
      // reader joined. A network watch failing with anything but operation_aborted is dropped, and
      // later rounds race without it.
      if (order[0] == 1 && network_error && network_error != asio::error::operation_aborted) watch_network = false;
      if (order[0] == 1 && !network_error) respawn();
      // Shutdown and answer readiness just loop back to the checks at the top.
      if (order[0] == 3 && !join_error) co_return false;  // the stack's UDP socket ended
    } else {
      auto [order, shutdown_error, ready_error, join_error, exit] =
          co_await kit::race(executor, context.shutdown.async_changed(asio::deferred),
                             backend->output.async_wait_ready(asio::deferred), readers.async_join_next(asio::deferred));
      // Without the network watch the indices shift: 2 is the reader.
      if (order[0] == 2 && !join_error) co_return false;
    }
  }
}

// ---- routed mode: DNS answered here, one backend per routing tag in generations.

struct ExitNotice {
  std::uint64_t generation;
  std::uint64_t serial;
};

// outbound is compared with later route decisions; input is the backend's input channel; forwarder
// is aborted to stop the generation.
struct RoutedBackend {
  TunOutbound outbound;
  std::string tag;
  kit::ChannelSender<TunUdpDatagram> input;
  kit::TaskId forwarder = 0;
  std::uint64_t serial = 0;
};

// A pool backend's binding holds a lease on its connections for as long as the binding lives;
// last_seen drives idle expiry and eviction.
struct FlowBinding {
  std::optional<ConnectionLease> lease;
  std::uint64_t generation = 0;
  Clock::time_point last_seen;
};

class RoutedBackends {
 public:
  explicit RoutedBackends(std::size_t max_flows) : flows_(0, FlowKeyHash{random_hash_seed()}), max_flows_(max_flows) {}

  // Returns the tag's current generation only if its outbound is same_as the requested one; a
  // changed outbound yields nothing, so generation_for spawns a new generation while the old one
  // serves its bound flows until idle.
  std::optional<std::uint64_t> select(const std::string& tag, const TunOutbound& outbound) const {
    auto current = current_.find(tag);
    if (current == current_.end()) return std::nullopt;
    auto backend = backends_.find(current->second);
    if (backend == backends_.end() || !backend->second.outbound.same_as(outbound)) return std::nullopt;
    return current->second;
  }
  // The tag's previous generation stays in backends_, no longer current.
  void insert_current(std::uint64_t generation, RoutedBackend backend) {
    current_[backend.tag] = generation;
    backends_.insert_or_assign(generation, std::move(backend));
  }
  // The same generation only refreshes last_seen; a binding to another generation replaces the old
  // one, dropping its lease.
  void bind(const FlowKey& key, std::uint64_t generation, Clock::time_point now) {
    auto found = flows_.find(key);
    if (found != flows_.end() && found->second.generation == generation) {
      found->second.last_seen = now;
      return;
    }
    // Only a new key at capacity evicts: with max_flows 2 and two bindings, a third key removes
    // the one with the earliest last_seen. The empty check spares remove_oldest when max_flows is
    // 0.
    if (found == flows_.end() && !flows_.empty() && flows_.size() >= max_flows_) {
      remove_oldest(flows_, [](const FlowBinding& binding) { return binding.last_seen; });
    }
    std::optional<ConnectionLease> lease;
    if (auto backend = backends_.find(generation);
        backend != backends_.end() && backend->second.outbound.kind() == TunOutbound::Kind::Pool) {
      lease.emplace(backend->second.outbound.pool_handle()->connections()->lease(true));
    }
    flows_.insert_or_assign(key, FlowBinding{std::move(lease), generation, now});
  }
  void forget(const FlowKey& key) { flows_.erase(key); }
  // Backends neither current nor bound by a live flow.
  std::vector<RoutedBackend> expire(Clock::time_point now, std::chrono::nanoseconds idle) {
    // Idle flows go first, so the generations they alone kept can be released in the same pass.
    std::erase_if(flows_, [&](const auto& entry) { return is_idle(entry.second.last_seen, now, idle); });
    std::vector<RoutedBackend> out;
    // Each backend is scanned against all flows and all tags.
    for (auto it = backends_.begin(); it != backends_.end();) {
      bool named = false;
      for (const auto& [key, binding] : flows_) named = named || binding.generation == it->first;
      bool current = false;
      for (const auto& [tag, generation] : current_) current = current || generation == it->first;
      if (!named && !current) {
        out.push_back(std::move(it->second));
        it = backends_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  // Also drops the tag's current entry if it named this generation, and unbinds that generation's
  // flows along with their leases.
  std::optional<RoutedBackend> remove(std::uint64_t generation) {
    auto found = backends_.find(generation);
    if (found == backends_.end()) return std::nullopt;
    RoutedBackend backend = std::move(found->second);
    backends_.erase(found);
    if (auto current = current_.find(backend.tag); current != current_.end() && current->second == generation) {
      current_.erase(current);
    }
    std::erase_if(flows_, [&](const auto& entry) { return entry.second.generation == generation; });
    return backend;
  }
  // Empties all three maps; next_generation keeps counting, so numbers are never reused.
  std::vector<RoutedBackend> take_all() {
    current_.clear();
    flows_.clear();
    std::vector<RoutedBackend> out;
    for (auto& [generation, backend] : backends_) out.push_back(std::move(backend));
    backends_.clear();
    return out;
  }
  // The pointer stays valid until that generation is erased.
  RoutedBackend* find(std::uint64_t generation) {
    auto found = backends_.find(generation);
    return found == backends_.end() ? nullptr : &found->second;
  }
  std::size_t bound_flows() const { return flows_.size(); }
  std::uint64_t next_generation = 0;

 private:
  std::map<std::uint64_t, RoutedBackend> backends_;
  std::map<std::string, std::uint64_t> current_;
  std::unordered_map<FlowKey, FlowBinding, FlowKeyHash> flows_;
  std::size_t max_flows_;
};

// Moves a routed backend's answers to the dispatch until the backend, the
// answer channel or the pool's service ends; then reports the end.
asio::awaitable<void> forward_routed(UdpBackend backend, std::uint64_t generation, std::uint64_t serial,
                                     std::optional<kit::WatchReceiver<bool>> interrupted,
                                     kit::ChannelSender<TunUdpDatagram> answers, kit::ChannelSender<ExitNotice> exits,
                                     std::shared_ptr<TunDiagnostics> diagnostics) {
  auto executor = co_await asio::this_coro::executor;
  // For a non-pool backend, retire reads a watch that never changes; never is kept in this frame,
  // so its sender stays alive.
  auto never = kit::make_watch(false);
  auto retire = interrupted ? std::move(*interrupted) : never.second;
  for (;;) {
    // The pool being interrupted, or its watch's sender going away, ends forwarding.
    if (retire.borrow() || !retire.sender_alive()) break;
    auto answer = backend.output.try_receive();
    if (answer) {
      // An answer the dispatch's channel does not take ends forwarding.
      if (offer_udp(answers, std::move(*answer), *diagnostics)) break;
      continue;
    }
    if (answer.error() == kit::TryReceiveError::Closed) break;
    auto [order, ready_error, join_error, exit, retire_error] =
        co_await kit::race(executor, backend.output.async_wait_ready(asio::deferred),
                           backend.task->set().async_join_next(asio::deferred), retire.async_changed(asio::deferred));
    // Indices: 0 answer ready, 1 backend task joined, 2 retire changed; every other case loops
    // back to the checks.
    if (order[0] == 1 && !join_error) break;
  }
  const ExitNotice notice{generation, serial};
  (void)co_await exits.send(notice);
}

// The permit is held for the task's whole life and released with its frame; that is its only use.
asio::awaitable<void> answer_dns(pktstack::UdpDatagram query, [[maybe_unused]] kit::SemaphorePermit permit, dns::SharedDnsEngine engine,
                                 kit::ChannelSender<TunUdpDatagram> answers, std::shared_ptr<TunDiagnostics> diagnostics) {
  auto answer = co_await dns::answer_udp_query(std::move(engine), std::move(query.payload));
  if (!answer) co_return;
  // The answer leaves from the queried address back to the asker, with source and destination
  // swapped.
  auto target = address_target(query.destination);
  if (!target) co_return;
  (void)offer_udp(answers, TunUdpDatagram{std::move(*answer), query.destination, query.source, std::move(*target)},
                  *diagnostics);
}

class RoutedDispatch {
 public:
  // Channel capacities and DNS permits scale with max_udp_sessions: 1000 sessions give channels of
  // 1000 and 64 permits.
  RoutedDispatch(UdpDispatchContext& context, asio::any_io_executor executor)
      : context_(context),
        executor_(executor),
        routed_(context.outbound.routed_handle()),
        table_(context.max_udp_sessions),
        channels_(kit::make_channel<TunUdpDatagram>(std::min<std::size_t>(context.max_udp_sessions, 65536))),
        exits_(kit::make_channel<ExitNotice>(std::min<std::size_t>(context.max_udp_sessions, 65536))),
        dns_permits_(std::min(context.max_udp_sessions, kMaxDnsTasks)),
        dns_tasks_(executor),
        forwarders_(executor),
        settings_{context.max_udp_sessions, context.idle, context.diagnostics} {}

  asio::awaitable<bool> run() {
    auto& diagnostics = *context_.diagnostics;
    auto network = context_.network_reset->subscribe();
    bool watch_network = true;
    // The reader and the sweep reach this dispatch only while `alive` says so.
    auto alive = std::make_shared<bool>(true);
    struct Alive {
      bool& alive;
      ~Alive() { alive = false; }
    } alive_guard{*alive};
    auto reader = std::make_shared<StackReader>(std::move(context_.read));
    kit::TaskSet helpers(executor_);
    // The reader calls handle directly on this executor, between the main loop's waits.
    helpers.spawn("UDP stack reader", read_stack(reader, [this, alive](pktstack::UdpDatagram datagram) {
                    if (*alive) handle(std::move(datagram));
                  }));
    helpers.spawn("UDP backend sweep", sweep(alive));
    for (;;) {
      if (shutdown_signalled(context_.shutdown)) co_return stop_all(true);
      if (watch_network && network.has_changed()) {
        network.borrow_and_update();
        // Counts every bound flow as reset, then drops all generations; later datagrams spawn
        // fresh ones.
        TunDiagnostics::add(diagnostics.udp_network_resets, table_.bound_flows());
        stop_all(true);
      }
      // Answers drain first, then exit notices, and only then does the loop wait.
      if (auto answer = channels_.second.try_receive()) {
        if (!co_await write_udp_answer(context_.write, std::move(*answer), diagnostics)) co_return stop_all(false);
        continue;
      }
      if (auto exit = exits_.second.try_receive()) {
        // A generation already removed, or one whose serial differs, makes the notice a no-op.
        if (auto* backend = table_.find(exit->generation); backend && backend->serial == exit->serial) {
          stop(*table_.remove(exit->generation));
        }
        continue;
      }
      auto [order, shutdown_error, network_error, answer_error, exit_error, join_error, ended] =
          co_await kit::race(executor_, context_.shutdown.async_changed(asio::deferred),
                             network.async_changed(asio::deferred), channels_.second.async_wait_ready(asio::deferred),
                             exits_.second.async_wait_ready(asio::deferred), helpers.async_join_next(asio::deferred));
      // Indices: 0 shutdown, 1 network, 2 answers, 3 exits, 4 helper joined.
      if (order[0] == 1 && network_error && network_error != asio::error::operation_aborted) watch_network = false;
      if (order[0] == 1 && !network_error) {
        TunDiagnostics::add(diagnostics.udp_network_resets, table_.bound_flows());
        stop_all(true);
      }
      // Either helper, the reader or the sweep, finishing without error ends the dispatch with
      // false.
      if (order[0] == 4 && !join_error) co_return stop_all(false);  // the stack's UDP socket ended
    }
  }

 private:
  // Every min(idle, 30 s): stops backends neither current nor bound, and
  // takes the ends of finished DNS and forwarding tasks.
  asio::awaitable<void> sweep(std::shared_ptr<bool> alive) {
    // With an idle time of 2 min the period is 30 s; with 10 s it is 10 s.
    const auto period = std::min<std::chrono::nanoseconds>(context_.idle, std::chrono::seconds(30));
    asio::steady_timer timer(executor_);
    for (;;) {
      timer.expires_after(period);
      auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // A timer error, or run having returned, ends the sweep.
      if (error || !*alive) co_return;
      // expire has already taken these out of the table; stop aborts their forwarders.
      for (auto& backend : table_.expire(Clock::now(), context_.idle)) stop(backend);
      dns_tasks_.discard_finished();
      forwarders_.discard_finished();
    }
  }

  void handle(pktstack::UdpDatagram datagram) {
    auto& diagnostics = *context_.diagnostics;
    // Any datagram to port 53, at any address, is answered here rather than routed.
    if (datagram.destination.port() == 53) {
      auto permit = dns_permits_.try_acquire();
      if (!permit) return;  // too many questions in flight: dropped silently
      dns_tasks_.spawn("DNS query", answer_dns(std::move(datagram), std::move(*permit), routed_->dns(),
                                               channels_.first, context_.diagnostics));
      return;
    }
    // A datagram with no route decision is dropped and counted.
    auto decision = routed_->route(datagram.destination.address(), datagram.destination.port(), true);
    if (!decision) {
      TunDiagnostics::add(diagnostics.udp_packet_drops);
      return;
    }
    std::string tag;
    std::optional<TunOutbound> outbound;
    std::optional<contract::Destination> target;
    switch (decision->kind) {
      // Blocked datagrams are dropped without being counted.
      case RouteDecision::Kind::Block:
        return;
      case RouteDecision::Kind::Direct:
        target = address_target(datagram.destination);
        if (!target) {
          TunDiagnostics::add(diagnostics.udp_packet_drops);
          return;
        }
        tag = kDirectTag;
        // Built once and reused, so every direct datagram is compared against the same outbound.
        if (!direct_) direct_ = TunOutbound::direct(routed_->direct());
        outbound = *direct_;
        break;
      case RouteDecision::Kind::Proxy:
        tag = decision->tag;
        outbound = std::move(decision->outbound);
        target = std::move(decision->destination);
        break;
    }
    // An interrupted pool drops the datagram before any binding or backend is made.
    if (outbound->kind() == TunOutbound::Kind::Pool && outbound->pool_handle()->is_interrupted()) {
      TunDiagnostics::add(diagnostics.udp_packet_drops);
      return;
    }
    const FlowKey key{datagram.source, datagram.destination};
    std::optional<TunUdpDatagram> pending =
        TunUdpDatagram{std::move(datagram.payload), datagram.source, datagram.destination, std::move(*target)};
    // At most two offers: if the first generation's input is closed, it is removed and stopped,
    // and the key forgotten. With the tag's current entry gone, the second pass spawns a new
    // generation. If that also refuses, the datagram is lost.
    for (int attempt = 0; attempt < 2 && pending; ++attempt) {
      const std::uint64_t generation = generation_for(tag, *outbound);
      table_.bind(key, generation, Clock::now());
      // find succeeds here because generation_for has just selected or inserted this generation.
      pending = offer_udp(table_.find(generation)->input, std::move(*pending), diagnostics);
      if (pending) {
        // The backend's input is closed: replace the generation and offer once more.
        if (auto backend = table_.remove(generation)) stop(*backend);
        table_.forget(key);
      }
    }
  }

  std::uint64_t generation_for(const std::string& tag, const TunOutbound& outbound) {
    if (auto generation = table_.select(tag, outbound)) return *generation;
    const std::uint64_t generation = table_.next_generation++;
    UdpBackend backend = spawn_udp_backend(executor_, outbound, settings_);
    // The input handle is copied out before the backend moves into its forwarder.
    auto input = backend.input;
    std::optional<kit::WatchReceiver<bool>> interrupted;
    // A pool backend's forwarder retires when the pool's interruption watch fires.
    if (outbound.kind() == TunOutbound::Kind::Pool) interrupted = outbound.pool_handle()->connections()->subscribe();
    const std::uint64_t serial = next_serial_++;
    const auto forwarder = forwarders_.spawn(
        "routed UDP forwarding", forward_routed(std::move(backend), generation, serial, std::move(interrupted),
                                                channels_.first, exits_.first, context_.diagnostics));
    // Becomes the tag's current generation; the previous one stays until expired or removed.
    table_.insert_current(generation, RoutedBackend{outbound, tag, std::move(input), forwarder, serial});
    return generation;
  }

  // Stopping a backend aborts its forwarder, which owns (and so aborts) the backend task.
  void stop(const RoutedBackend& backend) { forwarders_.abort(backend.forwarder); }
  // Returns its argument so callers can co_return stop_all(x) in one step.
  bool stop_all(bool result) {
    for (auto& backend : table_.take_all()) stop(backend);
    return result;
  }

  UdpDispatchContext& context_;
  asio::any_io_executor executor_;
  std::shared_ptr<RoutedTun> routed_;
  RoutedBackends table_;
  // Every answer, from DNS tasks and from forwarders, meets here; only run drains it.
  std::pair<kit::ChannelSender<TunUdpDatagram>, kit::ChannelReceiver<TunUdpDatagram>> channels_;
  std::pair<kit::ChannelSender<ExitNotice>, kit::ChannelReceiver<ExitNotice>> exits_;
  kit::Semaphore dns_permits_;
  kit::TaskSet dns_tasks_;
  kit::TaskSet forwarders_;
  UdpBackendSettings settings_;
  std::optional<TunOutbound> direct_;
  // Starts at 1 and increases per spawned generation.
  std::uint64_t next_serial_ = 1;
};

}  // namespace

asio::awaitable<bool> write_udp_answer(pktstack::UdpWriteHalf& write, TunUdpDatagram answer,
                                       TunDiagnostics& diagnostics) {
  // A v4 source with a v6 destination, or a payload over the family's limit, is dropped; true lets
  // the dispatch go on.
  if (answer.source.address().is_v4() != answer.destination.address().is_v4() ||
      answer.payload.size() > max_udp_payload(answer.source.address().is_v4())) {
    TunDiagnostics::add(diagnostics.udp_packet_drops);
    co_return true;
  }
  // Results and the datagram are named: g++ 12 mishandles temporaries with
  // destructors inside co_await and co_return expressions.
  const auto ready = co_await write.ready();
  // A stack that cannot become ready ends the dispatch.
  if (!ready) co_return false;
  const pktstack::UdpDatagram datagram{std::move(answer.payload), answer.source, answer.destination};
  const auto sent = write.send(datagram);
  // A failed send also reports false.
  co_return sent.has_value();
}

asio::awaitable<bool> run_udp_dispatch(UdpDispatchContext context) {
  auto executor = co_await asio::this_coro::executor;
  // Both modes take the context by reference; it lives in this coroutine's frame, which outlasts
  // them.
  if (context.outbound.kind() != TunOutbound::Kind::Routed) co_return co_await run_single(context);
  RoutedDispatch dispatch(context, executor);
  co_return co_await dispatch.run();
}

}  // namespace qc::tun
