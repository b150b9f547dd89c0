#include "pktstack/tcp.h"

#include <algorithm>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netstack/stack.h"
#include "pktstack/address_convert.h"
#include "pktstack/orphan_table.h"
#include "pktstack/packet_pool.h"

namespace qc::pktstack {

namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using netstack::TcpState;

constexpr size_t kMaxConnections = 4096;  // bound of the stack's connection table and the accept queue
constexpr uint32_t kHalfOpenSynAckRetransmits = 2;
// Packets the stack may emit in one pass before the inbox is taken again.
constexpr size_t kOutputPerPass = 256;


void wake_all(TcpSocketControl& c) {
  c.closed_waker.notify_one();
  c.send_waker.notify_one();
  c.recv_waker.notify_one();
}

struct Connection {
  netstack::SocketHandle handle;
  std::shared_ptr<TcpSocketControl> control;
};

struct Runner {
  Runner(TcpInboxReceiver in, kit::Notifier wake, PacketSender out, size_t mtu, uint32_t rx, uint32_t tx,
         SynDropHook hook, kit::ChannelSender<TcpStream> streams, std::shared_ptr<TcpCloseStats> stats)
      : inbox(std::move(in)),
        output(std::move(out)),
        rx_size(rx),
        tx_size(tx),
        syn_dropped(std::move(hook)),
        streams(std::move(streams)),
        stats(std::move(stats)),
        stack([&] {
          netstack::StackConfig c;
          c.mtu = mtu;
          c.max_sockets = kMaxConnections;
          c.accept_incoming = true;  // connections open on the stack's own validated accept path
          c.tcp.rx_buffer = rx;
          c.tcp.tx_buffer = tx;
          c.tcp.keepalive_interval = std::chrono::seconds(28);
          // A half-open connection holds an admission slot and an upstream
          // connection from its SYN on: an unanswered SYN-ACK is sent three
          // times (0, 1 and 3 s) and the connection given up at 7 s instead
          // of 63 s. The tunnel is local, so a lost SYN-ACK is rare, and the
          // client's own SYN retransmission brings a fresh one.
          c.tcp.max_syn_ack_retransmits = kHalfOpenSynAckRetransmits;
          c.tcp.inactivity_timeout = std::chrono::seconds(7200);
          // Segments handed over together are acknowledged once, after the batch (fewer
          // packets back into the tunnel; the ACK still covers every second segment).
          c.tcp.immediate_pair_ack = false;
          // The relay passes the client's FIN on and closes in turn once the
          // outbound has answered it: our FIN then carries the ACK, one
          // packet less into the tunnel for every connection.
          c.tcp.immediate_fin_ack = false;
          return c;
        }()),
        notifier(std::move(wake)),
        slot(mtu) {}

  TcpInboxReceiver inbox;  // filled by the stack's sink on this thread
  PacketSender output;
  uint32_t rx_size, tx_size;
  SynDropHook syn_dropped;
  kit::ChannelSender<TcpStream> streams;
  std::shared_ptr<TcpCloseStats> stats;
  netstack::Stack stack;
  std::vector<Packet> batch;  // the packets being fed to the stack, taken from the inbox
  kit::Notifier notifier;
  std::unordered_map<netstack::FourTuple, std::weak_ptr<TcpSocketControl>, netstack::FourTupleHash> connections;
  std::vector<Connection> handles;
  OrphanTable orphans;
  std::vector<uint8_t> slot;
  // The socket half's sleep limit: a timer that stays armed across wake-ups and is
  // moved only when the stack's deadline comes earlier (see alarm()).
  std::optional<asio::steady_timer> timer;  // made on the runner's loop
  netstack::Instant alarm_at = netstack::Instant::max();

  void drop_syn(const tcp::endpoint& client, const tcp::endpoint& dst) {
    if (syn_dropped) syn_dropped(client, dst);
  }

  // Hands one generated packet to the output channel, waiting for a slot when it is full.
  asio::awaitable<void> emit(size_t n) {
    Packet p = make_packet({slot.data(), n});
    auto sent = output.try_send(std::move(p));
    if (sent) co_return;
    if (sent.error().reason == kit::TrySendError::Closed) co_return;  // the stack was closed
    (void)co_await output.send(std::move(sent.error().value));
  }

  std::optional<size_t> feed(std::span<const uint8_t> bytes, netstack::Instant now);
  void make_way(const netstack::FourTuple& tuple);
  asio::awaitable<Expected<void, StackError>> socket_half();
  asio::awaitable<Expected<void, StackError>> alarm();
  void set_alarm(netstack::Instant at);
  void service_connection(Connection& c, std::vector<size_t>& remove, bool& rewake,
                          std::vector<std::shared_ptr<TcpSocketControl>>& readable,
                          std::vector<std::shared_ptr<TcpSocketControl>>& writable);
  void forget(Connection& c);
};

tcp::endpoint endpoint_of(const netstack::SocketAddr& a) { return {to_asio_address(a.ip), a.port}; }

void Runner::make_way(const netstack::FourTuple& tuple) {
  auto it = connections.find(tuple);
  std::shared_ptr<TcpSocketControl> live = it != connections.end() ? it->second.lock() : nullptr;
  if (live) {
    std::lock_guard lock(live->mutex);
    if (!live->dropped && !live->closed) return;  // a retransmitted SYN of a live connection
  }
  std::erase_if(connections, [](const auto& e) { return e.second.expired(); });
  // A dropped connection of the same 4-tuple not yet removed makes way.
  if (auto old = stack.find(tuple)) {
    for (size_t i = 0; i < handles.size(); ++i)
      if (handles[i].handle == *old) {
        forget(handles[i]);
        handles.erase(handles.begin() + long(i));
        break;
      }
    stack.remove(*old);
  }
}

// Feeds one packet to the TCP stack; returns the length of its answer in `slot`, or
// nothing when the listener is gone.
std::optional<size_t> Runner::feed(std::span<const uint8_t> bytes, netstack::Instant now) {
  auto view = netstack::parse_packet(bytes);
  if (!view) return size_t(0);  // the stack's checks refuse it: nothing was admitted for it
  bool opens = false;
  netstack::FourTuple tuple{};
  if (view->tcp) {
    const netstack::TcpView& segment = *view->tcp;
    const bool syn = segment.has(netstack::tcp_flag::kSyn), fin = segment.has(netstack::tcp_flag::kFin),
               rst = segment.has(netstack::tcp_flag::kRst);
    // SYN with FIN is no valid segment in any state: dropped unanswered, as the kernel does.
    if (syn && fin) return size_t(0);
    tuple = view->tuple();
    bool payload_after_response = false;
    const auto verdict =
        orphans.check(tuple, syn, fin, rst, !segment.payload.empty(), now, &payload_after_response);
    if (verdict == OrphanTable::Verdict::Swallow) return size_t(0);
    if (payload_after_response) stats->resets_after_response_.fetch_add(1, std::memory_order_relaxed);
    opens = netstack::opens_connection(*view);
    if (opens) make_way(tuple);
  }
  const auto r = stack.input(*view, now, slot);
  if (r.event == netstack::InputEvent::Opened) {
    const auto handle = stack.accept();
    const tcp::endpoint client = endpoint_of(tuple.client), dst = endpoint_of(tuple.local);
    auto control = std::make_shared<TcpSocketControl>(rx_size, tx_size, client, dst);
    auto queued = streams.try_send(TcpStream(client, dst, notifier, control));
    if (!queued) {
      // Accept queue full: the connection goes unanswered, and its slot back.
      stack.remove(*handle);
      drop_syn(client, dst);
      if (queued.error().reason == kit::TrySendError::Closed) return std::nullopt;
      return size_t(0);
    }
    connections[tuple] = control;
    handles.push_back({*handle, std::move(control)});
  } else if (opens && !stack.find(tuple)) {
    drop_syn(endpoint_of(tuple.client), endpoint_of(tuple.local));  // the connection table is full
  }
  return r.reply_len;
}

void Runner::forget(Connection& c) {
  {
    std::lock_guard lock(c.control->mutex);
    c.control->closed = true;
    c.control->recv_state = SocketState::Closed;
    c.control->send_state = SocketState::Closed;
  }
  wake_all(*c.control);
}

void Runner::service_connection(Connection& c, std::vector<size_t>& remove, bool& rewake,
                                std::vector<std::shared_ptr<TcpSocketControl>>& readable,
                                std::vector<std::shared_ptr<TcpSocketControl>>& writable) {
  netstack::TcpConnection* conn = stack.get(c.handle);
  TcpSocketControl& ctl = *c.control;
  bool wake_recv = false, wake_send = false, wake_everything = false;
  {
    std::lock_guard lock(ctl.mutex);
    const TcpState st = conn ? conn->state() : TcpState::Closed;
    auto remove_closed = [&] {
      remove.push_back(size_t(&c - handles.data()));
      ctl.closed = true;
      ctl.recv_state = ctl.send_state = SocketState::Closed;
      wake_everything = true;
    };
    if (ctl.dropped) {
      if (st == TcpState::Closed) {
        remove_closed();
      } else if (st == TcpState::FinWait2 && conn->recv_available() == 0 && ctl.recv_buffer.empty()) {
        // Finished sending and nothing unread: leave without a reset, swallow the peer's late ACKs.
        orphans.remember(conn->tuple(), netstack::Clock::now());
        stats->orphaned_after_response_.fetch_add(1, std::memory_order_relaxed);
        remove.push_back(size_t(&c - handles.data()));
        stack.remove(c.handle);
        ctl.closed = true;
        ctl.recv_state = ctl.send_state = SocketState::Closed;
        wake_everything = true;
      } else {
        if (st == TcpState::FinWait2) stats->resets_after_response_.fetch_add(1, std::memory_order_relaxed);
        conn->abort();
        rewake = true;
      }
    } else if (st == TcpState::Closed) {
      remove_closed();
    } else {
      // a. The stream asked to close and everything it wrote went into the socket: FIN.
      if (ctl.send_state == SocketState::Close && ctl.send_buffer.empty()) {
        conn->close();
        ctl.send_state = SocketState::Closing;
      }
      // b. Our FIN is acknowledged: the write half is done.
      const TcpState now_st = conn->state();
      if ((now_st == TcpState::FinWait2 || now_st == TcpState::TimeWait) && ctl.send_state == SocketState::Closing) {
        ctl.send_state = SocketState::Closed;
        wake_send = true;
      }
      // c. Socket → receive ring.
      if (conn->recv_available() > 0 && !ctl.recv_buffer.full() && conn->recv_into(ctl.recv_buffer) > 0) {
        wake_recv = true;
      }
      // d. The peer has closed and everything received has been moved.
      if (ctl.recv_state == SocketState::Normal && !ctl.recv_buffer.full() && now_st != TcpState::Listen &&
          now_st != TcpState::SynReceived && now_st != TcpState::Established && now_st != TcpState::FinWait1 &&
          now_st != TcpState::FinWait2) {
        ctl.recv_state = SocketState::Closed;
        wake_recv = true;
      }
      // f. Send ring → socket.
      if (now_st == TcpState::Established || now_st == TcpState::CloseWait) {
        while (conn->send_free() > 0 && !ctl.send_buffer.empty()) {
          auto [a, b] = ctl.send_buffer.slices(0, conn->send_free());
          size_t n = conn->send(a);
          if (n == a.size() && !b.empty()) n += conn->send(b);
          ctl.send_buffer.consume(n);
          wake_send = true;
          if (n == 0) break;
        }
      }
      ctl.stack_holds_bytes = conn->send_queued() > 0 || conn->recv_available() > 0;
      ctl.last_heard = conn->last_heard();
    }
  }
  if (wake_everything) wake_all(ctl);
  if (wake_recv && !wake_everything) readable.push_back(c.control);
  if (wake_send && !wake_everything) writable.push_back(c.control);
}

asio::awaitable<Expected<void, StackError>> Runner::socket_half() {
  auto executor = co_await asio::this_coro::executor;
  std::vector<size_t> remove;
  // Streams with new bytes to read or new room to write, woken once this
  // pass's output is queued: the ACK (and the window it opens) and the
  // segments just taken go to the tunnel before the relay spends its turn on
  // the outbound.
  std::vector<std::shared_ptr<TcpSocketControl>> readable, writable;
  for (;;) {
    netstack::Instant now = netstack::Clock::now();
    // Inbound packets, each answered at most once; a full output channel makes us wait.
    // The whole batch the stack has gathered goes in, then one service pass. The
    // batch and the inbox trade storage, so no packet costs an allocation here.
    while (!inbox.empty()) {
      inbox.take(batch);
      for (Packet& pkt : batch) {
        const auto reply = feed(pkt, now);
        recycle_packet(std::move(pkt));
        if (!reply) co_return unexpected(StackError::broken_pipe("listener dropped"));
        if (*reply) co_await emit(*reply);
      }
      batch.clear();
    }
    if (inbox.ended()) co_return Expected<void, StackError>();  // the stack is gone
    // Connections: rings ↔ sockets, closes and removals.
    bool rewake = false;
    remove.clear();
    for (auto& c : handles) service_connection(c, remove, rewake, readable, writable);
    for (auto it = remove.rbegin(); it != remove.rend(); ++it) {
      stack.remove(handles[*it].handle);
      handles.erase(handles.begin() + long(*it));
    }
    // What the stack wants to send now (data, ACKs, retransmissions, resets),
    // a bounded share per pass: the inbox gets its turn between shares, so what
    // the peers answer (a reset above all) is never kept waiting behind output.
    now = netstack::Clock::now();
    size_t emitted = 0;
    while (emitted < kOutputPerPass) {
      const size_t n = stack.poll_transmit(now, slot);
      if (n == 0) break;
      co_await emit(n);
      ++emitted;
    }
    for (auto& control : readable) control->recv_waker.notify_one();
    for (auto& control : writable) control->send_waker.notify_one();
    readable.clear();
    writable.clear();
    // A connection the stack's timers closed just now (given up, TIME-WAIT
    // over) has no deadline left: the next pass removes it and tells its stream.
    const bool closed_by_timer = std::any_of(handles.begin(), handles.end(), [&](const Connection& c) {
      const netstack::TcpConnection* conn = stack.get(c.handle);
      return !conn || conn->state() == TcpState::Closed;
    });
    if (rewake || closed_by_timer || emitted == kOutputPerPass || !inbox.empty()) {
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    // Asleep until a packet, a stream or the stack's next deadline wakes us;
    // with no deadline (no connection) nothing is armed.
    const auto wake = stack.next_deadline();
    if (wake && *wake <= now) {
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    // The alarm wakes us through the notifier, so one wait covers both.
    if (wake) set_alarm(*wake);
    (void)co_await notifier.async_notified(asio::as_tuple(asio::use_awaitable));
  }
}

void Runner::set_alarm(netstack::Instant at) {
  // A later deadline keeps the armed alarm: it fires early, the socket half finds nothing
  // due and sets it again. Only an earlier one re-arms (a reactor update per move).
  if (at >= alarm_at) return;
  alarm_at = at;
  timer->expires_at(at);  // the alarm's pending wait ends as cancelled and waits again
}

asio::awaitable<Expected<void, StackError>> Runner::alarm() {
  for (;;) {
    timer->expires_at(alarm_at);
    auto [error] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(error);
      continue;  // moved by set_alarm
    }
    if (netstack::Clock::now() < alarm_at) continue;
    alarm_at = netstack::Instant::max();
    notifier.notify_one();
  }
}

asio::awaitable<Expected<void, StackError>> run_runner(std::shared_ptr<Runner> r) {
  r->timer.emplace(co_await asio::this_coro::executor);
  auto result = co_await (r->socket_half() || r->alarm());
  Expected<void, StackError> out = std::visit([](auto& v) { return std::move(v); }, result);
  co_return out;
}

}  // namespace

// ---- TcpStream ----

TcpStream::TcpStream(tcp::endpoint client, tcp::endpoint destination, kit::Notifier runner,
                     std::shared_ptr<TcpSocketControl> control)
    : client_(client), destination_(destination), runner_(std::move(runner)), control_(std::move(control)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    drop();
    client_ = other.client_;
    destination_ = other.destination_;
    runner_ = std::move(other.runner_);
    control_ = std::move(other.control_);
  }
  return *this;
}

TcpStream::~TcpStream() { drop(); }

void TcpStream::drop() {
  if (!control_) return;
  {
    std::lock_guard lock(control_->mutex);
    control_->dropped = true;
    if (control_->recv_state == SocketState::Normal) control_->recv_state = SocketState::Close;
    if (control_->send_state == SocketState::Normal) control_->send_state = SocketState::Close;
  }
  runner_.notify_one();
  control_.reset();
}

std::optional<size_t> TcpStream::try_read(std::span<uint8_t> out) {
  size_t n = 0;
  {
    std::lock_guard lock(control_->mutex);
    if (!control_->recv_buffer.empty()) {
      n = control_->recv_buffer.pop(out);
    } else if (control_->recv_state == SocketState::Closed || out.empty()) {
      return size_t(0);
    } else {
      return std::nullopt;
    }
  }
  runner_.notify_one();  // room in the ring: the runner may move more and open the window
  return n;
}

asio::awaitable<size_t> TcpStream::read(std::span<uint8_t> out) {
  for (;;) {
    if (auto n = try_read(out)) co_return *n;
    co_await control_->recv_waker.async_notified(asio::use_awaitable);
  }
}

std::optional<TcpStream::Lent> TcpStream::try_lend(size_t max) {
  // The runner only appends to the ring and only this stream takes from it, so
  // the lent bytes stay where they are until consume().
  std::lock_guard lock(control_->mutex);
  if (!control_->recv_buffer.empty()) {
    auto [first, second] = control_->recv_buffer.slices(0, std::min(max, control_->recv_buffer.size()));
    return Lent{first, second};
  }
  if (control_->recv_state == SocketState::Closed) return Lent{};
  return std::nullopt;
}

asio::awaitable<TcpStream::Lent> TcpStream::lend(size_t max) {
  for (;;) {
    if (auto lent = try_lend(max)) co_return *lent;
    co_await control_->recv_waker.async_notified(asio::use_awaitable);
  }
}

void TcpStream::consume(size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(control_->mutex);
    control_->recv_buffer.consume(n);
  }
  runner_.notify_one();  // as after a read: the runner may move more and open the window
}

Expected<size_t, StackError> TcpStream::try_write(std::span<const uint8_t> data) {
  size_t n = 0;
  {
    std::lock_guard lock(control_->mutex);
    if (control_->send_state != SocketState::Normal) return unexpected(StackError::broken_pipe("broken pipe"));
    if (data.empty()) return size_t(0);
    n = control_->send_buffer.push(data);
  }
  if (n) runner_.notify_one();
  return n;
}

asio::awaitable<Expected<size_t, StackError>> TcpStream::write(std::span<const uint8_t> data) {
  for (;;) {
    auto n = try_write(data);
    if (!n || *n || data.empty()) co_return n;
    co_await control_->send_waker.async_notified(asio::use_awaitable);
  }
}

asio::awaitable<Expected<void, StackError>> TcpStream::shutdown() {
  {
    std::lock_guard lock(control_->mutex);
    if (control_->send_state == SocketState::Closed) co_return Expected<void, StackError>();
    if (control_->send_state == SocketState::Normal) control_->send_state = SocketState::Close;
  }
  runner_.notify_one();
  for (;;) {
    co_await control_->send_waker.async_notified(asio::use_awaitable);
    std::lock_guard lock(control_->mutex);
    if (control_->send_state == SocketState::Closed) co_return Expected<void, StackError>();
  }
}

asio::awaitable<void> TcpStream::closed() {
  for (;;) {
    {
      std::lock_guard lock(control_->mutex);
      if (control_->closed) {
        control_->closed_waker.notify_one();  // pass the wake-up on to any other waiter
        co_return;
      }
    }
    co_await control_->closed_waker.async_notified(asio::use_awaitable);
  }
}

std::optional<netstack::Instant> TcpStream::settled_since() const {
  std::lock_guard lock(control_->mutex);
  const bool on_its_way =
      !control_->send_buffer.empty() || !control_->recv_buffer.empty() || control_->stack_holds_bytes;
  if (on_its_way) return std::nullopt;
  return control_->last_heard;
}

// ---- TcpListener ----

std::tuple<BoxFuture, TcpListener, TcpInboxSender> TcpListener::create(size_t inbox_capacity, PacketSender output,
                                                                       size_t mtu, uint32_t rx_buffer,
                                                                       uint32_t tx_buffer, SynDropHook syn_dropped) {
  auto [stream_tx, stream_rx] = kit::make_channel<TcpStream>(kMaxConnections);
  auto stats = std::make_shared<TcpCloseStats>();
  kit::Notifier wake;
  auto [inbox_tx, inbox_rx] = make_tcp_inbox(inbox_capacity, wake);
  auto runner = std::make_shared<Runner>(std::move(inbox_rx), std::move(wake), std::move(output), mtu, rx_buffer,
                                         tx_buffer, std::move(syn_dropped), std::move(stream_tx), stats);
  return {run_runner(std::move(runner)), TcpListener(std::move(stream_rx), std::move(stats)), std::move(inbox_tx)};
}

asio::awaitable<std::optional<TcpStream>> TcpListener::next() { co_return co_await streams_.receive(); }

}  // namespace qc::pktstack
