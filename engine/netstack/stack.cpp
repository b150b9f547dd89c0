/*
 * Keeps the TCP connection table and routes each incoming packet to an echo reply, an existing
 * connection, a newly accepted one or a reset. Connections live in slots addressed by index plus
 * generation: removing one bumps the generation and frees the index, so stale handles fail get(),
 * accept() and remove() quietly. by_tuple_ maps each 4-tuple to its slot, and accept_queue_ holds
 * connections opened by incoming segments until the owner calls accept(). Output leaves through
 * poll_transmit, which the caller repeats until it returns zero, and next_deadline tells when to
 * call it again.
 */
#include "netstack/stack.h"

#include <cstring>

#include "netstack/checksum.h"

namespace qc::netstack {

namespace {
using namespace tcp_flag;

uint64_t mix64(uint64_t x) {
  x ^= x >> 30; x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27; x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}
}  // namespace

const char* to_string(ListenError e) {
  switch (e) {
    case ListenError::TableFull: return "connection table full";
    case ListenError::InUse: return "connection already exists";
  }
  return "?";
}

Stack::Stack(const StackConfig& config) : cfg_(config) {
  uint64_t seed = config.seed;
  // Seed 0 asks for a random seed; any other value makes the keys and sequence numbers repeatable.
  if (seed == 0) {
    std::random_device rd;
    seed = (uint64_t(rd()) << 32) ^ rd();
  }
  rng_.seed(seed);
  isn_key_[0] = rng_();
  isn_key_[1] = rng_();
  // Reservation is capped at 1024 so a large max_sockets does not preallocate its whole table.
  slots_.reserve(std::min<size_t>(config.max_sockets, 1024));
}

uint32_t Stack::initial_sequence(const FourTuple& t, Instant now) {
  // RFC 6528: a keyed hash of the 4-tuple plus a clock ticking every 4 microseconds.
  const uint64_t h = mix64(FourTupleHash{}(t) ^ isn_key_[0]) ^ isn_key_[1];
  // Ticks of 4 microseconds: at one second past the clock's epoch, 250000 is added to the keyed
  // hash, wrapping at 32 bits.
  const uint64_t ticks = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()) / 4;
  return uint32_t(h + ticks);
}

Expected<SocketHandle, ListenError> Stack::create(const FourTuple& tuple, const TcpConfig& config, Instant now) {
  // A tuple whose connection is Closed or in TimeWait is removed first, invalidating its old
  // handle, so the new one can take its place.
  if (auto it = by_tuple_.find(tuple); it != by_tuple_.end()) {
    const TcpState s = slots_[it->second].conn->state();
    if (s != TcpState::Closed && s != TcpState::TimeWait) return unexpected(ListenError::InUse);
    remove({it->second, slots_[it->second].generation});
  }
  // Checked after that removal, so replacing a finished connection never counts against the limit.
  if (by_tuple_.size() >= cfg_.max_sockets) return unexpected(ListenError::TableFull);
  uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = uint32_t(slots_.size());
    slots_.emplace_back();
  }
  Slot& slot = slots_[index];
  slot.conn = std::make_unique<TcpConnection>(tuple, config, cfg_.mtu, initial_sequence(tuple, now), now);
  by_tuple_.emplace(tuple, index);
  return SocketHandle{index, slot.generation};
}

Expected<SocketHandle, ListenError> Stack::listen(const FourTuple& tuple, Instant now) {
  return create(tuple, cfg_.tcp, now);
}
Expected<SocketHandle, ListenError> Stack::listen(const FourTuple& tuple, const TcpConfig& config, Instant now) {
  return create(tuple, config, now);
}

std::optional<SocketHandle> Stack::accept() {
  while (!accept_queue_.empty()) {
    const SocketHandle h = accept_queue_.front();
    accept_queue_.pop_front();
    // Handles removed since they were queued fail get() and are skipped.
    if (get(h)) return h;
  }
  return std::nullopt;
}

TcpConnection* Stack::get(SocketHandle h) {
  // Both checks are needed: a freed index may hold a newer connection with a higher generation.
  if (h.index >= slots_.size() || slots_[h.index].generation != h.generation) return nullptr;
  return slots_[h.index].conn.get();
}
const TcpConnection* Stack::get(SocketHandle h) const {
  if (h.index >= slots_.size() || slots_[h.index].generation != h.generation) return nullptr;
  return slots_[h.index].conn.get();
}

void Stack::remove(SocketHandle h) {
  TcpConnection* c = get(h);
  if (!c) return;
  by_tuple_.erase(c->tuple());
  Slot& slot = slots_[h.index];
  slot.conn.reset();
  // Bumping the generation makes every copy of this handle stale; the index is reused by the next
  // create.
  ++slot.generation;
  free_.push_back(h.index);
}

std::vector<SocketHandle> Stack::handles() const {
  std::vector<SocketHandle> out;
  out.reserve(by_tuple_.size());
  for (uint32_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].conn) out.push_back({i, slots_[i].generation});
  return out;
}

std::optional<SocketHandle> Stack::find(const FourTuple& tuple) const {
  auto it = by_tuple_.find(tuple);
  if (it == by_tuple_.end()) return std::nullopt;
  return SocketHandle{it->second, slots_[it->second].generation};
}

InputResult Stack::input(std::span<const uint8_t> packet, Instant now, std::span<uint8_t> reply) {
  auto view = parse_packet(packet);
  if (view) return input(*view, now, reply);
  // Unparseable packets count as received and invalid and get no reply.
  ++stats_.packets_in;
  ++stats_.invalid;
  InputResult r;
  r.event = InputEvent::Invalid;
  r.error = view.error();
  return r;
}

InputResult Stack::input(const PacketView& packet, Instant now, std::span<uint8_t> reply) {
  ++stats_.packets_in;
  InputResult r;
  const IpView* ip = &packet.ip;
  if (ip->protocol == kProtoIcmp || ip->protocol == kProtoIcmpV6) {
    bool answered = false;
    r.reply_len = echo_reply(*ip, reply, &answered);
    if (r.reply_len) ++stats_.packets_out;
    r.event = answered ? InputEvent::Echo : InputEvent::Ignored;
    // Unanswered ICMP shorter than four bytes is reported as malformed rather than just ignored.
    if (!answered && r.reply_len == 0 && ip->payload.size() < 4) {
      r.event = InputEvent::Invalid;
      r.error = ParseError::BadIcmp;
    }
    return r;
  }
  if (!packet.tcp) {
    r.event = InputEvent::Unsupported;
    r.error = ParseError::UnsupportedProtocol;
    return r;
  }
  const TcpView* seg = &*packet.tcp;
  // No reset is sent for multicast, broadcast or unspecified addresses.
  if (!ip->dst.is_unicast() || !ip->src.is_unicast()) {
    r.event = InputEvent::Ignored;
    return r;
  }
  const bool opens = opens_connection(packet);
  const FourTuple tuple = packet.tuple();
  auto it = by_tuple_.find(tuple);
  if (it != by_tuple_.end()) {
    TcpConnection& c = *slots_[it->second].conn;
    // An opening segment on a Closed or TimeWait connection replaces it through create; anything
    // else goes to the existing connection.
    const bool reopen = opens && (c.state() == TcpState::Closed || c.state() == TcpState::TimeWait);
    if (!reopen) {
      if (c.state() == TcpState::Closed) {
        // Closed but not yet removed by its owner: behaves as no connection.
        r.event = InputEvent::NoSocket;
        r.reply_len = reset_for(*ip, *seg, reply);
        return r;
      }
      r.event = InputEvent::Delivered;
      r.reply_len = c.on_segment(*seg, now, reply);
      if (r.reply_len) ++stats_.packets_out;
      return r;
    }
    if (!cfg_.accept_incoming) {
      r.event = InputEvent::NoSocket;
      r.reply_len = reset_for(*ip, *seg, reply);
      return r;
    }
  }
  if (opens && cfg_.accept_incoming) {
    auto h = create(tuple, cfg_.tcp, now);
    // Fails only when the table is full; no reply is sent and syn_refused is counted.
    if (!h) {
      ++stats_.syn_refused;
      r.event = InputEvent::Refused;
      return r;
    }
    accept_queue_.push_back(*h);
    r.event = InputEvent::Opened;
    r.reply_len = get(*h)->on_segment(*seg, now, reply);
    if (r.reply_len) ++stats_.packets_out;
    return r;
  }
  r.event = InputEvent::NoSocket;
  r.reply_len = reset_for(*ip, *seg, reply);
  return r;
}

size_t Stack::reset_for(const IpView& ip, const TcpView& seg, std::span<uint8_t> out) {
  // RFC 793: never answer a reset; otherwise take the peer's ACK as our sequence number,
  // or acknowledge everything the segment occupied.
  if (seg.has(kRst)) return 0;
  TcpHeaderOut h;
  if (seg.has(kAck)) {
    h.seq = seg.ack;
    h.flags = kRst;
  } else {
    h.seq = 0;
    // Example: a bare SYN with seq 1000 and no payload gets RST|ACK with seq 0 and ack 1001.
    h.ack = seg.seq + uint32_t(seg.payload.size()) + (seg.has(kSyn) ? 1 : 0) + (seg.has(kFin) ? 1 : 0);
    h.flags = kRst | kAck;
  }
  const SocketAddr src{ip.dst, seg.dst_port};
  const SocketAddr dst{ip.src, seg.src_port};
  // Too small a buffer yields no reply and leaves the counters untouched.
  if (out.size() < tcp_packet_len(src.ip.family, h, 0)) return 0;
  ++stats_.resets_sent;
  ++stats_.packets_out;
  return build_tcp_packet(out, src, dst, h);
}

size_t Stack::echo_reply(const IpView& ip, std::span<uint8_t> out, bool* answered) {
  const auto msg = ip.payload;
  if (msg.size() < 8) return 0;
  const bool v4 = ip.src.is_v4();
  if (v4 != (ip.protocol == kProtoIcmp)) return 0;  // ICMP over IPv6 or ICMPv6 over IPv4
  uint64_t sum = v4 ? 0 : pseudo_header_sum(ip.src, ip.dst, kProtoIcmpV6, uint32_t(msg.size()));
  // Summing a message that includes a correct checksum folds to 0, so anything else is dropped.
  if (checksum_fold(checksum_add(sum, msg.data(), msg.size())) != 0) return 0;
  const uint8_t request = v4 ? 8 : 128;
  const uint8_t response = v4 ? 0 : 129;
  if (msg[0] != request || msg[1] != 0) return 0;
  *answered = true;
  if (!ip.dst.is_unicast() || !ip.src.is_unicast()) return 0;
  const size_t total = ip_header_len(ip.src.family) + msg.size();
  if (out.size() < total || total > cfg_.mtu) return 0;
  // Addresses are swapped so the reply goes back to the sender from the address it asked.
  const size_t iph = write_ip_header(out.data(), ip.dst, ip.src, ip.protocol, msg.size(), 64);
  uint8_t* m = out.data() + iph;
  std::memcpy(m, msg.data(), msg.size());
  m[0] = response;
  // The checksum field is zeroed before summing; for ICMPv6 the pseudo-header is recomputed with
  // source and destination swapped.
  m[2] = m[3] = 0;
  sum = v4 ? 0 : pseudo_header_sum(ip.dst, ip.src, kProtoIcmpV6, uint32_t(msg.size()));
  const uint16_t c = checksum_fold(checksum_add(sum, m, msg.size()));
  std::memcpy(&m[2], &c, 2);
  ++stats_.echo_replies;
  return total;
}

size_t Stack::poll_transmit(Instant now, std::span<uint8_t> out) {
  const size_t n = slots_.size();
  if (n == 0) return 0;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (cursor_ + k) % n;
    TcpConnection* c = slots_[i].conn.get();
    if (!c) continue;
    // Due timers fire only on connections this pass reaches before one sends, so callers loop
    // until it returns zero.
    if (auto d = c->deadline(); d && *d <= now) c->on_timer(now);
    if (!c->wants_transmit()) continue;
    const size_t len = c->poll_transmit(now, out);
    if (len) {
      // Next call starts after this connection, so busy connections share the output fairly.
      cursor_ = (i + 1) % n;
      ++stats_.packets_out;
      return len;
    }
  }
  return 0;
}

std::optional<Instant> Stack::next_deadline() const {
  std::optional<Instant> best;
  for (const Slot& s : slots_) {
    if (!s.conn) continue;
    // Earliest deadline over all connections; nullopt when none has one.
    if (auto d = s.conn->deadline(); d && (!best || *d < *best)) best = d;
  }
  return best;
}

}  // namespace qc::netstack
