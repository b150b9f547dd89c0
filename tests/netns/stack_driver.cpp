/*
 * Runs a user-space TCP stack on its own thread against a TUN descriptor, acting as the server for
 * each connection the kernel side opens. Packets can pass through a simulated loss, delay,
 * duplication and reordering link in each direction. Each loop pass waits for the TUN or the next
 * deadline, reads a batch of packets into the stack, services every application socket, then
 * drains the stack's output. The local port chooses the behaviour: 7 echoes, 19 sends a pattern,
 * 13 aborts after its first data, and the rest read and discard. Results, stats and the live count
 * reach the test thread under mu_.
 */
#include "netns/stack_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <random>

namespace qc::testing {

using namespace qc::netstack;

// Byte i of a stream is pattern_byte(offset + i), so a chunk written at any stream offset
// continues the same sequence and a receiver can check each byte by its position.
void fill_pattern(uint64_t offset, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = pattern_byte(offset + i);
}

// FNV-1a step: xor each byte in, then multiply. Chaining calls over consecutive chunks gives the
// same hash as one call over all the bytes, so split reads hash the same as whole ones.
uint64_t fnv1a(uint64_t h, std::span<const uint8_t> data) {
  for (uint8_t b : data) h = (h ^ b) * 1099511628211ull;
  return h;
}

// One impaired direction: packets wait here until they are due.
struct StackDriver::Link {
  Impairment imp;
  std::mt19937_64 rng;
  std::deque<Held> queue;  // ordered by due time, except for deliberate reordering
  // At most one packet waits here; it is released behind the next packet pushed.
  std::optional<Held> held_back;
  explicit Link(const Impairment& i, uint64_t seed) : imp(i), rng(seed) {}
  // A probability of 0 draws nothing, so a disabled impairment does not advance the random
  // sequence.
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  // A lost packet draws nothing more. A reordered packet waits in held_back until the next packet
  // is queued ahead of it, and then it follows with its due time raised to that packet's, e.g. A
  // held with a due time of 10 ms, then B due at 12 ms, goes out as B then A, both at 12 ms.
  void push(std::span<const uint8_t> p, Instant now) {
    if (chance(imp.loss)) return;
    Held h{now + imp.delay, {p.begin(), p.end()}};
    const bool dup = chance(imp.duplicate);
    if (!held_back && chance(imp.reorder)) {
      held_back = std::move(h);
      return;
    }
    queue.push_back(h);
    if (dup) queue.push_back(h);
    if (held_back) {
      held_back->at = std::max(held_back->at, h.at);
      queue.push_back(std::move(*held_back));
      held_back.reset();
    }
  }
  // A held-back packet alone reports its due time plus 5 ms, the moment pop() will release it.
  std::optional<Instant> next() const {
    if (!queue.empty()) return queue.front().at;
    if (held_back) return held_back->at + std::chrono::milliseconds(5);
    return std::nullopt;
  }
  // A held-back packet with nothing behind it goes out after a short while anyway.
  std::optional<std::vector<uint8_t>> pop(Instant now) {
    if (!queue.empty() && queue.front().at <= now) {
      auto b = std::move(queue.front().bytes);
      queue.pop_front();
      return b;
    }
    if (queue.empty() && held_back && held_back->at + std::chrono::milliseconds(5) <= now) {
      auto b = std::move(held_back->bytes);
      held_back.reset();
      return b;
    }
    return std::nullopt;
  }
};

// reported marks a connection whose result is already in done_, so each connection is reported
// once.
struct StackDriver::App {
  SocketHandle h;
  FlowResult result;
  std::vector<uint8_t> pending;  // echo bytes not yet accepted by the socket
  // Bytes still to send on a port-19 connection, set from opt_.source_bytes when the listener is
  // made.
  uint64_t source_left = 0;
  bool closed = false;
  bool reported = false;
};

StackDriver::StackDriver(int tun_fd, const DriverOptions& options)
    : fd_(tun_fd), opt_(options), stack_([&] {
        StackConfig c = options.stack;
        c.accept_incoming = false;
        c.tcp.immediate_pair_ack = false;  // one ACK per batch read from the TUN, like the adapter's runner
        return c;
      }()) {
  // Non-blocking reads let run() drain a batch of packets and stop when the TUN is empty instead
  // of blocking.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (opt_.inbound.active()) in_link_ = std::make_unique<Link>(opt_.inbound, opt_.seed);
  // Distinct seeds keep the two directions' random draws apart, while the same opt_.seed repeats
  // the same impairment pattern.
  if (opt_.outbound.active()) out_link_ = std::make_unique<Link>(opt_.outbound, opt_.seed * 31 + 1);
  thread_ = std::thread([this] { run(); });
}

// stop_ is checked once per pass and each poll waits at most 20 ms, so the join does not wait on
// traffic.
StackDriver::~StackDriver() {
  stop_ = true;
  thread_.join();
}

std::vector<FlowResult> StackDriver::finished() {
  std::lock_guard lock(mu_);
  return done_;
}

// True once at least n results exist, false on timeout; results are never removed, so n counts
// every connection finished so far.
bool StackDriver::wait_finished(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_.size() >= n; });
}

StackStats StackDriver::stats() {
  std::lock_guard lock(mu_);
  return stats_;
}

size_t StackDriver::live_connections() {
  std::lock_guard lock(mu_);
  return live_;
}

void StackDriver::send_out(std::span<const uint8_t> pkt, Instant now) {
  if (out_link_) {
    out_link_->push(pkt, now);
    return;
  }
  (void)!write(fd_, pkt.data(), pkt.size());
}

void StackDriver::deliver_in(std::span<const uint8_t> pkt, Instant now) {
  uint8_t reply[65536];
  // A listener per SYN for an unknown 4-tuple, as the packet-stack adapter does.
  if (auto ip = parse_ip(pkt); ip && ip->protocol == kProtoTcp) {
    // Only a bare SYN (no ACK, no RST) makes a listener. A tuple whose old connection is Closed or
    // in TIME-WAIT gets a new one, so a client may reuse its port; a port in opt_.closed_ports
    // gets none, and the SYN reaches the stack without a listener.
    if (auto t = parse_tcp(*ip); t && t->has(tcp_flag::kSyn) && !t->has(tcp_flag::kAck) && !t->has(tcp_flag::kRst)) {
      const FourTuple tuple{{ip->src, t->src_port}, {ip->dst, t->dst_port}};
      const auto existing = stack_.find(tuple);
      const bool open = !existing || stack_.get(*existing)->state() == TcpState::Closed ||
                        stack_.get(*existing)->state() == TcpState::TimeWait;
      if (open && std::find(opt_.closed_ports.begin(), opt_.closed_ports.end(), t->dst_port) == opt_.closed_ports.end()) {
        if (auto h = stack_.listen(tuple, now)) {
          App a;
          a.h = *h;
          a.result.tuple = tuple;
          // The hash starts from the FNV basis, so it covers the stream from its first byte.
          a.result.hash_in = kFnvBasis;
          if (tuple.local.port == 19) a.source_left = opt_.source_bytes;
          apps_.push_back(std::move(a));
        }
      }
    }
  }
  // Every packet, SYN or not, then goes to the stack; any immediate reply fits in the stack's MTU
  // and leaves through send_out.
  const auto r = stack_.input(pkt, now, {reply, stack_.mtu()});
  if (r.reply_len) send_out({reply, r.reply_len}, now);
}

void StackDriver::service(Instant now) {
  (void)now;
  // One 256 KiB scratch buffer per thread, reused on every pass.
  static thread_local std::vector<uint8_t> buf(256 * 1024);
  for (auto it = apps_.begin(); it != apps_.end();) {
    TcpConnection* c = stack_.get(it->h);
    App& a = *it;
    const uint16_t port = a.result.tuple.local.port;
    if (c && c->state() != TcpState::Closed) {
      if (port == 7) {
        // Echo: take only what the send side can hold, so back-pressure reaches the peer.
        for (;;) {
          if (!a.pending.empty()) {
            const size_t n = c->send(a.pending);
            a.result.bytes_out += n;
            a.pending.erase(a.pending.begin(), a.pending.begin() + n);
            if (!a.pending.empty()) break;
          }
          // Reads no more than send_free() bytes, so what is read fits the send buffer on the next
          // turn: with 1000 bytes free, only 1000 are read even if 5000 are waiting.
          const size_t room = std::min(c->send_free(), buf.size());
          if (room == 0) break;
          const size_t n = c->recv({buf.data(), room});
          if (n == 0) break;
          a.result.bytes_in += n;
          if (opt_.hash) a.result.hash_in = fnv1a(a.result.hash_in, {buf.data(), n});
          a.pending.assign(buf.begin(), buf.begin() + n);
        }
      } else {
        size_t n;
        while ((n = c->recv(buf)) > 0) {
          a.result.bytes_in += n;
          if (opt_.hash) a.result.hash_in = fnv1a(a.result.hash_in, {buf.data(), n});
        }
        // Port 13 aborts the connection once any data has been received.
        if (port == 13 && a.result.bytes_in > 0) c->abort();
      }
      if (port == 19) {
        // Writes pattern bytes at stream offset bytes_out until the budget is spent or the send
        // buffer is full, then closes once after the last byte is accepted.
        while (a.source_left > 0) {
          const size_t room = std::min<uint64_t>({c->send_free(), a.source_left, buf.size()});
          if (room == 0) break;
          fill_pattern(a.result.bytes_out, {buf.data(), room});
          const size_t n = c->send({buf.data(), room});
          a.result.bytes_out += n;
          a.source_left -= n;
        }
        if (a.source_left == 0 && !a.closed) {
          c->close();
          a.closed = true;
        }
      } else if (c->recv_finished() && a.pending.empty() && !a.closed) {
        c->close();  // the peer is done: finish our half too
        a.closed = true;
      }
    }
    // A connection counts as finished at TIME-WAIT already; it is forgotten once closed.
    const bool ended = !c || c->state() == TcpState::Closed || c->state() == TcpState::TimeWait;
    if (ended && !a.reported) {
      // The error is read when the result is reported; a missing connection reports none.
      if (c) a.result.error = c->error();
      a.reported = true;
      std::lock_guard lock(mu_);
      done_.push_back(a.result);
      cv_.notify_all();
    }
    if (!c || c->state() == TcpState::Closed) {
      if (c) {
        // Let a pending reset out before the connection is forgotten.
        uint8_t out[2048];
        if (c->wants_transmit()) {
          const size_t n = c->poll_transmit(now, out);
          if (n) send_out({out, n}, now);
        }
        // Removing it from the stack ends its handle; the App entry is dropped right after.
        stack_.remove(a.h);
      }
      it = apps_.erase(it);
      continue;
    }
    ++it;
  }
}

void StackDriver::run() {
  pthread_setname_np(pthread_self(), "qv-stack");
  std::vector<uint8_t> pkt(65536);
  uint8_t out[65536];
  while (!stop_) {
    Instant now = Clock::now();
    // Sleeps until the earliest of the stack's next timer and either link's next due packet, but
    // no longer than 20 ms; a deadline already past gives a 0 ms poll.
    std::optional<Instant> wake = stack_.next_deadline();
    for (Link* l : {in_link_.get(), out_link_.get()})
      if (l)
        if (auto t = l->next(); t && (!wake || *t < *wake)) wake = t;
    int timeout_ms = 20;
    if (wake) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now).count();
      timeout_ms = int(std::clamp<int64_t>(ms, 0, 20));
    }
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, timeout_ms);
    now = Clock::now();
    // At most 256 packets are read per pass, so a flood cannot hold off timers and output; the
    // rest are read on the next pass.
    for (int i = 0; i < 256; ++i) {
      const ssize_t n = read(fd_, pkt.data(), pkt.size());
      if (n <= 0) break;
      if (in_link_) in_link_->push({pkt.data(), size_t(n)}, now);
      else deliver_in({pkt.data(), size_t(n)}, now);
    }
    if (in_link_)
      while (auto b = in_link_->pop(now)) deliver_in(*b, now);
    service(now);
    // Sends up to 4096 segments per pass; service() runs again after every 64, so sockets can add
    // data during a long burst.
    for (int i = 0; i < 4096; ++i) {
      const size_t n = stack_.poll_transmit(now, {out, stack_.mtu()});
      if (!n) break;
      send_out({out, n}, now);
      if (i % 64 == 63) service(now);
    }
    // Outbound packets come back out of the link here once due and are written straight to the
    // TUN.
    if (out_link_)
      while (auto b = out_link_->pop(now)) (void)!write(fd_, b->data(), b->size());
    // Stats and the live count are copied once per pass under the lock, so readers see values at
    // most one pass old.
    std::lock_guard lock(mu_);
    stats_ = stack_.stats();
    // Counts connections not yet reported, so a connection in TIME-WAIT no longer counts as live.
    live_ = size_t(std::count_if(apps_.begin(), apps_.end(), [](const App& a) { return !a.reported; }));
  }
}

}  // namespace qc::testing
