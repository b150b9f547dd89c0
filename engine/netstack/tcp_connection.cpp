/*
 * A single TCP connection, opened passively by listen or by a SYN, driven by three entry points
 * that share one set of sequence variables. on_segment validates an inbound segment, updates send
 * and receive state, and may answer at once by calling poll_transmit itself. The owner sleeps
 * until deadline() and calls on_timer, which only sets pending flags and backoffs; poll_transmit
 * then turns those flags into at most one packet per call. The tx ring starts at sequence tx_seq_
 * and the rx ring at rcv_nxt_, so ring offsets are sequence differences from those two values.
 */
#include "netstack/tcp_connection.h"

#include <algorithm>

namespace qc::netstack {

namespace {
using namespace tcp_flag;
// Wrap-around comparisons: seq_lt(0xfffffff0, 0x10) is true because the difference, 0xffffffe0, is
// -32 as a signed value.
bool seq_lt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
bool seq_le(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
bool seq_gt(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
bool seq_ge(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }
constexpr uint32_t kInitialWindowSegments = 10;  // RFC 6928
}  // namespace

const char* to_string(TcpState s) {
  switch (s) {
    case TcpState::Closed: return "CLOSED";
    case TcpState::Listen: return "LISTEN";
    case TcpState::SynReceived: return "SYN-RECEIVED";
    case TcpState::Established: return "ESTABLISHED";
    case TcpState::FinWait1: return "FIN-WAIT-1";
    case TcpState::FinWait2: return "FIN-WAIT-2";
    case TcpState::CloseWait: return "CLOSE-WAIT";
    case TcpState::Closing: return "CLOSING";
    case TcpState::LastAck: return "LAST-ACK";
    case TcpState::TimeWait: return "TIME-WAIT";
  }
  return "?";
}

const char* to_string(TcpError e) {
  switch (e) {
    case TcpError::None: return "no error";
    case TcpError::Reset: return "connection reset by peer";
    case TcpError::TimedOut: return "connection timed out";
    case TcpError::Aborted: return "connection aborted";
  }
  return "?";
}

// tx_seq_ is iss + 1 because the SYN takes sequence iss and never occupies ring space.
TcpConnection::TcpConnection(const FourTuple& tuple, const TcpConfig& config, size_t mtu, uint32_t iss, Instant now)
    : tuple_(tuple),
      cfg_(config),
      tx_(config.tx_buffer),
      iss_(iss),
      snd_una_(iss),
      snd_nxt_(iss),
      snd_max_(iss),
      tx_seq_(iss + 1),
      rx_(config.rx_buffer),
      rto_(config.initial_rto),
      last_rx_(now),
      last_heard_(now),
      keepalive_deadline_(now + config.keepalive_interval) {
  const size_t overhead = ip_header_len(tuple.local.ip.family) + kTcpHeaderLen;
  // With 40 bytes of header overhead, an MTU of 1500 gives an MSS of 1460; a tiny MTU is floored
  // at 64.
  our_mss_ = uint32_t(mtu > overhead + 64 ? mtu - overhead : 64);
  mss_ = our_mss_;
  cwnd_ = kInitialWindowSegments * mss_;
}

bool TcpConnection::synchronized() const {
  return state_ != TcpState::Closed && state_ != TcpState::Listen && state_ != TcpState::SynReceived;
}

bool TcpConnection::can_send_state() const {
  return state_ == TcpState::SynReceived || state_ == TcpState::Established || state_ == TcpState::CloseWait;
}

// The advertised window is exactly the free space of the rx ring.
uint32_t TcpConnection::rcv_window() const { return uint32_t(rx_.free()); }

uint16_t TcpConnection::window_field() const {
  // Caps the window at what 16 bits can carry at this scale, then shifts it down: 300000 free
  // bytes at scale 3 give a field of 37500.
  const uint32_t w = std::min<uint32_t>(rcv_window(), uint32_t(0xffff) << rcv_wscale_);
  return uint16_t(w >> rcv_wscale_);
}

// Runs after every ACK-bearing segment; the advertised edge only moves forward, and note_read
// measures window growth against it.
void TcpConnection::note_ack_sent() {
  ack_now_ = false;
  ack_due_ = false;
  delack_deadline_.reset();
  unacked_segments_ = 0;
  const uint32_t edge = rcv_nxt_ + (uint32_t(window_field()) << rcv_wscale_);
  if (seq_gt(edge, rcv_adv_edge_)) rcv_adv_edge_ = edge;
}

void TcpConnection::set_closed(TcpError e) {
  state_ = TcpState::Closed;
  // The first error is kept, so a later close does not hide a reset or timeout.
  if (error_ == TcpError::None) error_ = e;
  rtx_deadline_.reset();
  persist_deadline_.reset();
  delack_deadline_.reset();
  time_wait_deadline_.reset();
  ack_now_ = ack_due_ = syn_ack_pending_ = rtx_one_ = probe_pending_ = false;
  rst_reply_seq_.reset();
}

// The delayed-ACK timer is left running here, so an ACK already due can still go out.
void TcpConnection::enter_time_wait(Instant now) {
  state_ = TcpState::TimeWait;
  rtx_deadline_.reset();
  persist_deadline_.reset();
  time_wait_deadline_ = now + cfg_.time_wait;
}

// ---- input ----

void TcpConnection::on_syn(const TcpView& seg, Instant now) {
  irs_ = seg.seq;
  rcv_nxt_ = seg.seq + 1;
  // The peer's MSS is clamped to [64, our_mss_]; without the option, 536 (IPv4) or 1220 (IPv6) is
  // assumed.
  if (seg.options.mss) mss_ = std::min<uint32_t>(our_mss_, std::max<uint16_t>(seg.options.mss, 64));
  else mss_ = std::min<uint32_t>(our_mss_, tuple_.local.ip.is_v4() ? 536 : 1220);
  // Scaling is used only when the peer offered it; our shift is the smallest that makes rx_buffer
  // fit in 16 bits, at most 14. A 262144-byte buffer needs shift 3 (32768).
  if (seg.options.wscale >= 0) {
    snd_wscale_ = uint8_t(seg.options.wscale);
    while ((uint64_t(cfg_.rx_buffer) >> rcv_wscale_) > 0xffff && rcv_wscale_ < 14) ++rcv_wscale_;
  }
  sack_ok_ = seg.options.sack_permitted;
  snd_wnd_ = seg.window;  // never scaled in a SYN
  snd_wl1_ = seg.seq;
  snd_wl2_ = seg.ack;
  cwnd_ = kInitialWindowSegments * mss_;
  state_ = TcpState::SynReceived;
  // The SYN-ACK takes sequence iss, so the first data byte is iss + 1.
  snd_nxt_ = snd_max_ = iss_ + 1;
  syn_ack_pending_ = true;
  arm_rtx(now);
  last_rx_ = now;
  last_heard_ = now;
}

// Returns the length of the one reply written into `out`, or 0. Checks run in order: Listen
// handling, SYN retransmission, acceptability, RST, SYN, the handshake ACK, ACK processing, then
// data.
size_t TcpConnection::on_segment(const TcpView& seg, Instant now, std::span<uint8_t> out) {
  if (state_ == TcpState::Closed) return 0;
  if (state_ == TcpState::Listen) {
    if (seg.has(kRst)) return 0;
    // An ACK reaching a listening connection is answered by a reset whose sequence is the
    // segment's ACK number.
    if (seg.has(kAck)) {
      rst_reply_seq_ = seg.ack;
      return poll_transmit(now, out);
    }
    if (!seg.has(kSyn)) return 0;
    on_syn(seg, now);
    return poll_transmit(now, out);
  }

  // Retransmitted SYN during the handshake: answer with the SYN-ACK again.
  if (state_ == TcpState::SynReceived && seg.has(kSyn) && !seg.has(kAck) && seg.seq == irs_) {
    syn_ack_pending_ = true;
    return poll_transmit(now, out);
  }

  // SYN and FIN each take one sequence number, so they count in the segment length.
  const uint32_t seg_len = uint32_t(seg.payload.size()) + (seg.has(kSyn) ? 1 : 0) + (seg.has(kFin) ? 1 : 0);
  const uint32_t wnd = rcv_window();
  bool acceptable;
  // With rcv_nxt_ 1000 and window 500, a 200-byte segment at 1400 is acceptable because its first
  // byte, 1400, lies inside the window, even though its last byte, 1599, does not.
  if (seg_len == 0) {
    acceptable = wnd == 0 ? seg.seq == rcv_nxt_ : (seq_ge(seg.seq, rcv_nxt_) && seq_lt(seg.seq, rcv_nxt_ + wnd));
  } else if (wnd == 0) {
    acceptable = false;
  } else {
    const uint32_t last = seg.seq + seg_len - 1;
    acceptable = (seq_ge(seg.seq, rcv_nxt_) && seq_lt(seg.seq, rcv_nxt_ + wnd)) ||
                 (seq_ge(last, rcv_nxt_) && seq_lt(last, rcv_nxt_ + wnd));
  }
  // A FIN exactly at a full window's edge is still taken.
  if (!acceptable && wnd == 0 && seg.payload.empty() && seg.has(kFin) && seg.seq == rcv_nxt_) acceptable = true;

  // Unacceptable resets are dropped silently; any other unacceptable segment gets an ACK carrying
  // our current position.
  if (!acceptable) {
    if (seg.has(kRst)) return 0;
    if (state_ == TcpState::TimeWait && seg.has(kFin)) time_wait_deadline_ = now + cfg_.time_wait;
    ack_now_ = true;  // also answers zero-window probes with the current window
    last_rx_ = now;
    // The peer's keep-alive probe: nothing or one byte just before what we expect.
    if (seg.seq == rcv_nxt_ - 1 && seg.payload.size() <= 1 && !seg.has(kSyn | kFin | kRst)) last_heard_ = now;
    return poll_transmit(now, out);
  }
  last_rx_ = now;
  keepalive_deadline_ = now + cfg_.keepalive_interval;
  // last_heard_ moves only for segments that carry something new, so repeated pure duplicate ACKs
  // do not count as the peer being heard.
  if (!seg.payload.empty() || seg.has(kSyn | kFin | kRst) ||
      (seg.has(kAck) && (seq_gt(seg.ack, snd_una_) || peer_window(seg) != snd_wnd_))) {
    last_heard_ = now;
  }

  if (seg.has(kRst)) {
    // A reset closes the connection only if its sequence is exactly rcv_nxt_, or during the
    // handshake; an in-window reset anywhere else gets a challenge ACK instead.
    if (state_ == TcpState::SynReceived || seg.seq == rcv_nxt_) {
      set_closed(TcpError::Reset);
      return 0;
    }
    ack_now_ = true;  // challenge ACK (RFC 5961)
    return poll_transmit(now, out);
  }
  if (seg.has(kSyn)) {
    ack_now_ = true;  // challenge ACK; a restarted peer answers with a reset
    return poll_transmit(now, out);
  }
  if (!seg.has(kAck)) return 0;

  if (state_ == TcpState::SynReceived) {
    // The handshake completes only if the ACK covers our SYN and nothing beyond snd_max_;
    // otherwise the reset's sequence is taken from that ACK number.
    if (seq_gt(seg.ack, snd_una_) && seq_le(seg.ack, snd_max_)) {
      state_ = fin_queued_ ? TcpState::FinWait1 : TcpState::Established;
      syn_ack_pending_ = false;
      snd_wnd_ = peer_window(seg);
      snd_wl1_ = seg.seq;
      snd_wl2_ = seg.ack;
    } else {
      rst_reply_seq_ = seg.ack;
      return poll_transmit(now, out);
    }
  }

  // An ACK for data never sent is answered with an ACK, and the segment is otherwise ignored.
  if (seq_gt(seg.ack, snd_max_)) {
    ack_now_ = true;
    return poll_transmit(now, out);
  }
  process_ack(seg, now);
  // process_ack can close the connection when the ACK covers our FIN in LAST-ACK.
  if (state_ == TcpState::Closed) return 0;

  // Data is taken only in states where the peer's FIN has not yet arrived.
  if (state_ == TcpState::Established || state_ == TcpState::FinWait1 || state_ == TcpState::FinWait2) {
    process_data(seg, now);
  } else if (!seg.payload.empty() || seg.has(kFin)) {
    ack_now_ = true;  // data or FIN after the peer's FIN: retransmission, acknowledge again
    if (state_ == TcpState::TimeWait) time_wait_deadline_ = now + cfg_.time_wait;
  }

  if (ack_now_ || rst_reply_seq_) return poll_transmit(now, out);
  return 0;
}

void TcpConnection::process_ack(const TcpView& seg, Instant now) {
  const uint32_t ack = seg.ack;
  const uint32_t new_wnd = peer_window(seg);
  // A window update is accepted from a newer segment, or from the same segment sequence with an
  // ACK that is not older.
  const bool window_update = seq_lt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && seq_le(snd_wl2_, ack));

  if (seq_gt(ack, snd_una_)) {
    uint32_t acked = ack - snd_una_;
    // Bytes of data acknowledged (SYN and FIN take sequence numbers but no ring space).
    if (seq_gt(ack, tx_seq_)) {
      const uint32_t n = std::min<uint32_t>(ack - tx_seq_, uint32_t(tx_.size()));
      tx_.consume(n);
      tx_seq_ += n;
    }
    snd_una_ = ack;
    // After a go-back retransmission, snd_nxt_ can fall behind an ACK for data the peer already
    // had.
    if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    // timing_ is cleared on every retransmission, so RTT is sampled only from segments sent once.
    if (timing_ && seq_ge(ack, rtt_seq_)) {
      timing_ = false;
      rtt_sample(std::chrono::duration_cast<Duration>(now - rtt_start_));
    }
    retries_ = 0;
    if (snd_una_ == snd_max_) rtx_deadline_.reset();
    else arm_rtx(now);

    // Congestion control.
    if (in_recovery_) {
      if (seq_ge(ack, recover_)) {
        in_recovery_ = false;
        cwnd_ = std::max(ssthresh_, 2 * mss_);
      } else {
        // Partial ACK (RFC 6582): retransmit the next hole, deflate by what was acknowledged.
        rtx_one_ = true;
        // A partial ACK deflates the window: cwnd 14600, 2920 bytes acknowledged and mss 1460 give
        // 13140.
        cwnd_ = cwnd_ > acked ? cwnd_ - acked + mss_ : mss_;
        arm_rtx(now);
      }
    } else if (cwnd_ < ssthresh_) {
      // Slow start grows by the bytes acknowledged, but by at most two segments per ACK.
      cwnd_ += std::min(acked, 2 * mss_);
    } else {
      // Congestion avoidance adds about one MSS per window: cwnd 14600 with mss 1460 grows by 146.
      cwnd_ += std::max<uint32_t>(1, uint32_t(uint64_t(mss_) * mss_ / cwnd_));
    }
    dupacks_ = 0;

    // The FIN counts as acknowledged once snd_una_ has passed its sequence number.
    const bool fin_acked = fin_queued_ && seq_gt(snd_una_, fin_seq());
    if (fin_acked) {
      if (state_ == TcpState::FinWait1) state_ = TcpState::FinWait2;
      else if (state_ == TcpState::Closing) enter_time_wait(now);
      else if (state_ == TcpState::LastAck) { set_closed(TcpError::None); return; }
    }
  } else if (ack == snd_una_ && seg.payload.empty() && !seg.has(kFin) && new_wnd == snd_wnd_ &&
             snd_max_ != snd_una_) {
    // Duplicate ACK (RFC 5681).
    ++dupacks_;
    // On the third duplicate, a flight of 20 segments gives ssthresh 10 MSS and cwnd 13 MSS, and a
    // single retransmission from snd_una_ is queued.
    if (dupacks_ == 3 && !in_recovery_) {
      const uint32_t flight = snd_max_ - snd_una_;
      ssthresh_ = std::max(flight / 2, 2 * mss_);
      cwnd_ = ssthresh_ + 3 * mss_;
      recover_ = snd_max_;
      in_recovery_ = true;
      rtx_one_ = true;
      timing_ = false;
    } else if (dupacks_ > 3 && in_recovery_) {
      cwnd_ += mss_;
    }
  }

  // The window is never taken from a segment whose ACK is behind snd_una_.
  if (window_update && seq_ge(ack, snd_una_)) {
    snd_wnd_ = new_wnd;
    snd_wl1_ = seg.seq;
    snd_wl2_ = ack;
    if (snd_wnd_ > 0) {
      // A reopened window stops the persist timer and resets its backoff.
      persist_deadline_.reset();
      persist_backoff_ = Duration{0};
    }
  }
}

void TcpConnection::process_data(const TcpView& seg, Instant now) {
  std::span<const uint8_t> data = seg.payload;
  uint32_t seq = seg.seq;
  bool fin = seg.has(kFin);
  if (!data.empty()) {
    // Bytes below rcv_nxt_ were already received, so they are trimmed off; an ACK then tells the
    // peer where we are.
    if (seq_lt(seq, rcv_nxt_)) {
      const uint32_t skip = rcv_nxt_ - seq;
      if (skip >= data.size()) {
        data = {};
      } else {
        data = data.subspan(skip);
      }
      seq = rcv_nxt_;
      ack_now_ = true;  // (partly) duplicate data: tell the peer where we are
    }
    const uint32_t off = seq - rcv_nxt_;
    const size_t room = rx_.free();
    // Data is cut to the rx ring's free space, and a FIN arriving with cut data is dropped. With
    // room 1000, offset 800 and 500 bytes, only 200 bytes are kept.
    if (off >= room) {
      data = {};
      fin = false;
    } else if (off + data.size() > room) {
      data = data.first(room - off);
      fin = false;
    }
    if (!data.empty()) {
      // In-order data may join buffered out-of-order ranges; advance returns how many extra bytes
      // became contiguous, and those bytes are committed as well.
      if (off == 0) {
        const bool had_holes = !ooo_.empty();
        rx_.write_at(0, data);
        const uint32_t extra = ooo_.advance(uint32_t(data.size()));
        rx_.commit(data.size() + extra);
        rcv_nxt_ += uint32_t(data.size()) + extra;
        if (had_holes) ack_now_ = true;  // a hole was filled (RFC 5681 4.2)
        else if (++unacked_segments_ >= 2) (cfg_.immediate_pair_ack ? ack_now_ : ack_due_) = true;
        else if (!delack_deadline_) delack_deadline_ = now + cfg_.delayed_ack;
      } else {
        // Data past a hole is written only when ooo_ accepts the range; its offset chooses the
        // first SACK block.
        if (ooo_.add(off, off + uint32_t(data.size()))) {
          rx_.write_at(off, data);
          last_ooo_offset_ = off;
        }
        ack_now_ = true;  // out of order: duplicate ACK at once
      }
    }
  }
  if (fin) {
    // The FIN's sequence comes from the untrimmed segment; it is remembered until rcv_nxt_ reaches
    // it, which can happen later once holes are filled.
    const uint32_t fseq = seg.seq + uint32_t(seg.payload.size());
    if (seq_ge(fseq, rcv_nxt_)) peer_fin_seq_ = fseq;
  }
  if (peer_fin_seq_ && *peer_fin_seq_ == rcv_nxt_ && !fin_received_) deliver_fin(now);
}

// The FIN takes one sequence number, and nothing after it can still be delivered, so the
// out-of-order ranges are dropped. In ESTABLISHED the ACK may be delayed; in every other state it
// goes out at once.
void TcpConnection::deliver_fin(Instant now) {
  fin_received_ = true;
  peer_fin_seq_.reset();
  rcv_nxt_ += 1;
  ooo_.clear();
  if (state_ == TcpState::Established && !cfg_.immediate_fin_ack) {
    if (!delack_deadline_) delack_deadline_ = now + cfg_.delayed_ack;
  } else {
    ack_now_ = true;
  }
  switch (state_) {
    case TcpState::SynReceived:
    case TcpState::Established: state_ = TcpState::CloseWait; break;
    case TcpState::FinWait1: state_ = TcpState::Closing; break;
    case TcpState::FinWait2: enter_time_wait(now); break;
    default: break;
  }
}

// Smoothed RTT estimate with gains 1/8 and 1/4. A first sample of 100 ms gives srtt 100 ms, rttvar
// 50 ms and an RTO of 300 ms. A second sample of 60 ms gives rttvar 47.5 ms and srtt 95 ms.
void TcpConnection::rtt_sample(Duration r) {
  if (!have_rtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
    have_rtt_ = true;
  } else {
    const Duration diff = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = (rttvar_ * 3 + diff) / 4;
    srtt_ = (srtt_ * 7 + r) / 8;
  }
  rto_ = srtt_ + std::max<Duration>(std::chrono::milliseconds(1), rttvar_ * 4);
  rto_ = std::clamp(rto_, cfg_.min_rto, cfg_.max_rto);
}

// ---- timers ----

std::optional<Instant> TcpConnection::deadline() const {
  if (state_ == TcpState::Closed) return std::nullopt;
  Instant d = last_rx_ + cfg_.inactivity_timeout;
  auto take = [&d](const std::optional<Instant>& t) {
    if (t && *t < d) d = *t;
  };
  take(rtx_deadline_);
  take(persist_deadline_);
  take(delack_deadline_);
  take(time_wait_deadline_);
  if (state_ == TcpState::Established || state_ == TcpState::CloseWait || state_ == TcpState::FinWait2)
    take(keepalive_deadline_);
  return d;
}

// Checks run in order: inactivity, TIME-WAIT expiry, retransmission, persist, delayed ACK,
// keep-alive. abort queues a reset to the peer, and the error is then overwritten with TimedOut.
void TcpConnection::on_timer(Instant now) {
  if (state_ == TcpState::Closed) return;
  if (now >= last_rx_ + cfg_.inactivity_timeout) {
    abort();
    error_ = TcpError::TimedOut;
    return;
  }
  if (time_wait_deadline_ && now >= *time_wait_deadline_) {
    set_closed(TcpError::None);
    return;
  }
  if (rtx_deadline_ && now >= *rtx_deadline_) {
    const uint32_t limit = state_ == TcpState::SynReceived ? cfg_.max_syn_ack_retransmits : cfg_.max_retransmits;
    if (retries_ >= limit) {
      abort();
      error_ = TcpError::TimedOut;
      return;
    }
    ++retries_;
    // Each timeout doubles the RTO, up to max_rto.
    rto_ = std::min(rto_ * 2, cfg_.max_rto);
    if (state_ == TcpState::SynReceived) {
      syn_ack_pending_ = true;
    } else {
      // A timeout collapses cwnd to one segment and resends everything from snd_una_.
      const uint32_t flight = snd_max_ - snd_una_;
      ssthresh_ = std::max(flight / 2, 2 * mss_);
      cwnd_ = mss_;
      snd_nxt_ = snd_una_;  // go back: resend from the first unacknowledged byte
      in_recovery_ = false;
      dupacks_ = 0;
    }
    timing_ = false;
    arm_rtx(now);
  }
  if (persist_deadline_ && now >= *persist_deadline_) {
    probe_pending_ = true;
    // The persist backoff starts from the value set in poll_transmit and doubles on each probe,
    // capped at max_rto.
    persist_backoff_ = std::min(persist_backoff_ * 2, cfg_.max_rto);
    persist_deadline_ = now + persist_backoff_;
  }
  if (delack_deadline_ && now >= *delack_deadline_) {
    ack_now_ = true;
    delack_deadline_.reset();
  }
  if ((state_ == TcpState::Established || state_ == TcpState::CloseWait || state_ == TcpState::FinWait2) &&
      now >= keepalive_deadline_) {
    probe_pending_ = true;
    keepalive_deadline_ = now + cfg_.keepalive_interval;
  }
}

// ---- output ----

size_t TcpConnection::sendable_len(uint32_t* fin) const {
  *fin = 0;
  // Computes the next new segment. With snd_wnd 8000, cwnd 14600, 2920 bytes in flight and mss
  // 1460, usable is 5080, so len is 1460 if that much is queued.
  if (!(state_ == TcpState::Established || state_ == TcpState::CloseWait || state_ == TcpState::FinWait1 ||
        state_ == TcpState::Closing || state_ == TcpState::LastAck))
    return 0;
  if (seq_gt(snd_nxt_, fin_seq())) return 0;  // everything, FIN included, is out
  const size_t offset = snd_nxt_ - tx_seq_;
  const size_t avail = tx_.size() - offset;
  const uint32_t flight = snd_nxt_ - snd_una_;
  const uint32_t limit = std::min(snd_wnd_, cwnd_);
  const size_t usable = limit > flight ? limit - flight : 0;
  size_t len = std::min<size_t>({avail, usable, mss_});
  // Sender-side silly-window avoidance: a short segment only when it carries the rest of the data
  // or nothing is in flight.
  if (len < mss_ && len < avail && flight > 0) len = 0;
  // The FIN rides on the segment that carries the last queued byte, or goes alone when no data is
  // left.
  if (fin_queued_ && offset + len == tx_.size()) *fin = 1;
  return len;
}

// Mirrors the conditions under which poll_transmit would act, without emitting anything.
bool TcpConnection::wants_transmit() const {
  if (rst_pending_ || rst_reply_seq_ || syn_ack_pending_ || ack_now_ || ack_due_ || probe_pending_) return true;
  if (rtx_one_) return true;
  uint32_t fin;
  if (sendable_len(&fin) > 0 || fin) return true;
  // Data held back by a zero window: poll_transmit arms the persist timer.
  return snd_wnd_ == 0 && snd_nxt_ == snd_una_ && !persist_deadline_ && !rtx_deadline_ &&
         snd_nxt_ - tx_seq_ < tx_.size();
}

void TcpConnection::add_sack_blocks(TcpHeaderOut& h) const {
  if (!sack_ok_ || ooo_.empty()) return;
  // The block of the latest out-of-order segment first, then the others in order.
  const size_t first = ooo_.find(last_ooo_offset_);
  // Offsets relative to rcv_nxt_ become sequence numbers; blocks that do not fit in the header are
  // left out.
  auto put = [&](size_t i) {
    if (h.sack_count >= h.sack.size()) return;
    const auto [a, b] = ooo_.range(i);
    h.sack[h.sack_count++] = {rcv_nxt_ + a, rcv_nxt_ + b};
  };
  if (first < ooo_.ranges()) put(first);
  for (size_t i = 0; i < ooo_.ranges(); ++i)
    if (i != first) put(i);
}

size_t TcpConnection::emit_control(std::span<uint8_t> out, uint32_t seq, uint8_t flags) {
  TcpHeaderOut h;
  h.seq = seq;
  h.ack = (flags & kAck) ? rcv_nxt_ : 0;
  h.flags = flags;
  // Resets advertise no window and carry no SACK blocks. Callers record an ACK as sent themselves,
  // and only when a packet was written.
  h.window = (flags & kRst) ? 0 : window_field();
  if (!(flags & kRst)) add_sack_blocks(h);
  if (out.size() < tcp_packet_len(tuple_.local.ip.family, h, 0)) return 0;
  return build_tcp_packet(out, tuple_.local, tuple_.client, h);
}

size_t TcpConnection::emit(Instant now, std::span<uint8_t> out, const TcpHeaderOut& h, size_t offset, size_t len) {
  (void)now;
  // The ring may wrap, so the payload is passed as two slices; every data segment also
  // acknowledges, hence note_ack_sent.
  if (out.size() < tcp_packet_len(tuple_.local.ip.family, h, len)) return 0;
  auto [a, b] = tx_.slices(offset, len);
  const size_t n = build_tcp_packet(out, tuple_.local, tuple_.client, h, a, b);
  note_ack_sent();
  return n;
}

// At most one packet per call, chosen by priority: reset reply, abort reset, SYN-ACK, handshake
// ACK, one retransmission, new data or FIN, then probe, then pure ACK. Timers are not fired here.
size_t TcpConnection::poll_transmit(Instant now, std::span<uint8_t> out) {
  if (rst_reply_seq_) {
    const uint32_t seq = *rst_reply_seq_;
    // The pending reset is cleared before it is built, so if `out` is too small it is not sent.
    rst_reply_seq_.reset();
    return emit_control(out, seq, kRst);
  }
  if (rst_pending_) {
    rst_pending_ = false;
    return emit_control(out, snd_nxt_, kRst | kAck);
  }
  if (state_ == TcpState::Closed || state_ == TcpState::Listen) return 0;

  if (syn_ack_pending_ && state_ == TcpState::SynReceived) {
    syn_ack_pending_ = false;
    TcpHeaderOut h;
    h.seq = iss_;
    h.ack = rcv_nxt_;
    h.flags = kSyn | kAck;
    // A SYN-ACK's window is never scaled, so it is capped at 0xffff; the advertised edge below is
    // computed unscaled for the same reason.
    h.window = uint16_t(std::min<uint32_t>(rcv_window(), 0xffff));
    h.mss = uint16_t(our_mss_);
    if (rcv_wscale_ || snd_wscale_) h.wscale = int8_t(rcv_wscale_);
    h.sack_permitted = sack_ok_;
    if (!rtx_deadline_) arm_rtx(now);
    const size_t n = emit(now, out, h, 0, 0);
    rcv_adv_edge_ = rcv_nxt_ + h.window;
    return n;
  }
  if (state_ == TcpState::SynReceived) {
    // An ACK answering an unacceptable segment during the handshake goes out
    // once: left pending, every later poll would send it again without end.
    if (!ack_now_) return 0;
    const size_t n = emit_control(out, snd_nxt_, kAck);
    if (n) note_ack_sent();
    return n;
  }

  if (rtx_one_) {
    rtx_one_ = false;
    // Resends one segment from snd_una_; the FIN flag is set only if the FIN was already sent and
    // this segment reaches it.
    if (seq_le(snd_una_, fin_seq()) && snd_max_ != snd_una_) {
      const size_t offset = snd_una_ - tx_seq_;
      const size_t len = std::min<size_t>(tx_.size() - offset, mss_);
      TcpHeaderOut h;
      h.seq = snd_una_;
      h.ack = rcv_nxt_;
      h.flags = kAck;
      if (fin_queued_ && offset + len == tx_.size() && seq_gt(snd_max_, fin_seq())) h.flags |= kFin;
      if (len) h.flags |= kPsh;
      h.window = window_field();
      if (!rtx_deadline_) arm_rtx(now);
      return emit(now, out, h, offset, len);
    }
  }

  uint32_t fin = 0;
  const size_t len = sendable_len(&fin);
  if (len > 0 || fin) {
    const size_t offset = snd_nxt_ - tx_seq_;
    TcpHeaderOut h;
    h.seq = snd_nxt_;
    h.ack = rcv_nxt_;
    h.flags = kAck | (fin ? kFin : 0) | (len && offset + len == tx_.size() ? kPsh : 0);
    h.window = window_field();
    const size_t n = emit(now, out, h, offset, len);
    if (n == 0) return 0;
    // Only segments past snd_max_ are timed, so resends after a go-back do not start an RTT
    // sample.
    const bool new_data = snd_nxt_ == snd_max_;
    snd_nxt_ += uint32_t(len) + fin;
    if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    if (new_data && !timing_ && len > 0) {
      timing_ = true;
      rtt_seq_ = snd_nxt_;
      rtt_start_ = now;
    }
    if (!rtx_deadline_) arm_rtx(now);
    persist_deadline_.reset();
    return n;
  }

  // Data waits behind a zero window with nothing in flight: persist.
  if (snd_wnd_ == 0 && snd_nxt_ == snd_una_ && !persist_deadline_ && !rtx_deadline_) {
    const size_t offset = snd_nxt_ - tx_seq_;
    if (offset < tx_.size() || (fin_queued_ && seq_le(snd_nxt_, fin_seq()))) {
      // The first persist probe waits at least min_rto.
      persist_backoff_ = std::max(rto_, cfg_.min_rto);
      persist_deadline_ = now + persist_backoff_;
    }
  }
  if (probe_pending_) {
    probe_pending_ = false;
    // A probe reuses the already-acknowledged sequence snd_una_ - 1, which makes the peer answer
    // with an ACK; persist and keep-alive both use it.
    const size_t n = emit_control(out, snd_una_ - 1, kAck);
    if (n) note_ack_sent();
    return n;
  }
  if (ack_now_ || ack_due_) {
    const size_t n = emit_control(out, snd_nxt_, kAck);
    if (n) note_ack_sent();
    return n;
  }
  return 0;
}

// ---- application side ----

size_t TcpConnection::recv(std::span<uint8_t> out) {
  const size_t n = rx_.pop(out);
  note_read(n);
  return n;
}

// The second slice is copied only if the first fit completely, so the bytes moved stay contiguous.
size_t TcpConnection::recv_into(ByteRing& ring) {
  auto [a, b] = rx_.slices(0, ring.free());
  size_t n = ring.push(a);
  if (n == a.size()) n += ring.push(b);
  rx_.consume(n);
  note_read(n);
  return n;
}

void TcpConnection::note_read(size_t n) {
  if (n && synchronized()) {
    // Window update once the window grew by a useful amount (receiver-side SWS avoidance).
    const uint32_t edge = rcv_nxt_ + (uint32_t(window_field()) << rcv_wscale_);
    // A window update is sent once the edge has grown by min(half the capacity, 2 MSS): a
    // 65536-byte ring with mss 1460 needs 2920 bytes. No update is sent after the peer's FIN.
    const uint32_t threshold = std::min<uint32_t>(uint32_t(rx_.capacity() / 2), 2 * mss_);
    if (seq_ge(edge, rcv_adv_edge_ + threshold) && !fin_received_) ack_now_ = true;
  }
}

size_t TcpConnection::send(std::span<const uint8_t> data) {
  // Returns the bytes accepted, which may be fewer than offered; nothing is accepted after close.
  if (fin_queued_ || !can_send_state()) return 0;
  return tx_.push(data);
}

void TcpConnection::close() {
  if (fin_queued_) return;
  switch (state_) {
    case TcpState::Listen: set_closed(TcpError::None); return;
    // In SYN-RECEIVED only the FIN is queued; the handshake ACK then moves the state to
    // FIN-WAIT-1.
    case TcpState::SynReceived: fin_queued_ = true; break;  // FIN-WAIT-1 once the handshake completes
    case TcpState::Established: fin_queued_ = true; state_ = TcpState::FinWait1; break;
    case TcpState::CloseWait: fin_queued_ = true; state_ = TcpState::LastAck; break;
    default: break;
  }
}

void TcpConnection::abort() {
  if (state_ == TcpState::Closed) return;
  const bool tell_peer = state_ != TcpState::Listen && state_ != TcpState::TimeWait;
  set_closed(TcpError::Aborted);
  // Set after set_closed, which does not clear it, so poll_transmit still sends the reset from
  // CLOSED; listening and TIME-WAIT connections close silently.
  rst_pending_ = tell_peer;
}

}  // namespace qc::netstack
