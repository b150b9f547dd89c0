#pragma once
// One TCP connection (passive side): the RFC 793 state machine with RFC 6298
// retransmission timing, NewReno congestion control (RFC 5681/6582), window
// scaling (RFC 7323), out-of-order reassembly, zero-window persist and keep-alive.
// Sans-I/O: segments come in as parsed views, segments go out into caller buffers.
// As receiver it reports out-of-order data with SACK blocks (RFC 2018) when the peer
// offers SACK; as sender it does not use the peer's SACK blocks. No timestamps.

#include <optional>
#include <span>

#include "netstack/address.h"
#include "netstack/byte_ring.h"
#include "netstack/reassembly.h"
#include "netstack/tcp_types.h"
#include "netstack/wire.h"

namespace qc::netstack {

class TcpConnection {
 public:
  TcpConnection(const FourTuple& tuple, const TcpConfig& config, size_t mtu, uint32_t iss, Instant now);

  // A segment for this connection arrived. At most one answer is written into `out`
  // (which holds at least one MTU); returns its length or 0.
  size_t on_segment(const TcpView& seg, Instant now, std::span<uint8_t> out);
  // Fires every timer that is due.
  void on_timer(Instant now);
  // Writes one due segment into `out`; returns its length or 0.
  size_t poll_transmit(Instant now, std::span<uint8_t> out);
  bool wants_transmit() const;
  std::optional<Instant> deadline() const;

  // Application side.
  size_t recv(std::span<uint8_t> out);
  // recv() straight into another ring: as much as fits, without a copy in between.
  size_t recv_into(ByteRing& ring);
  size_t recv_available() const { return rx_.size(); }
  // The peer has sent FIN and every byte before it was read.
  bool recv_finished() const { return fin_received_ && rx_.empty(); }
  size_t send(std::span<const uint8_t> data);
  size_t send_free() const { return fin_queued_ || !can_send_state() ? 0 : tx_.free(); }
  size_t send_queued() const { return tx_.size(); }
  // Half-close: FIN after the queued data.
  void close();
  // Reset: RST to the peer, state Closed.
  void abort();

  TcpState state() const { return state_; }
  // When the peer last sent something of its own: data, a SYN, FIN or reset,
  // an acknowledgement of new data, a new window, or a keep-alive probe. The
  // answer to our own keep-alive probe is not counted: it says only that the
  // peer is there.
  Instant last_heard() const { return last_heard_; }
  TcpError error() const { return error_; }
  const FourTuple& tuple() const { return tuple_; }
  uint32_t mss() const { return mss_; }
  uint32_t cwnd() const { return cwnd_; }
  Duration rto() const { return rto_; }

 private:
  // The window a segment offers, scaled as the peer asked at the handshake.
  uint32_t peer_window(const TcpView& seg) const { return uint32_t(seg.window) << snd_wscale_; }
  bool can_send_state() const;
  bool synchronized() const;
  uint32_t fin_seq() const { return tx_seq_ + uint32_t(tx_.size()); }
  uint32_t rcv_window() const;
  uint16_t window_field() const;
  void note_ack_sent();
  void note_read(size_t n);
  void on_syn(const TcpView& seg, Instant now);
  void process_ack(const TcpView& seg, Instant now);
  void process_data(const TcpView& seg, Instant now);
  void deliver_fin(Instant now);
  void enter_time_wait(Instant now);
  void rtt_sample(Duration r);
  void arm_rtx(Instant now) { rtx_deadline_ = now + rto_; }
  void set_closed(TcpError e);
  size_t sendable_len(uint32_t* fin) const;
  size_t emit(Instant now, std::span<uint8_t> out, const TcpHeaderOut& h, size_t offset, size_t len);
  size_t emit_control(std::span<uint8_t> out, uint32_t seq, uint8_t flags);
  void add_sack_blocks(TcpHeaderOut& h) const;

  FourTuple tuple_;
  TcpConfig cfg_;
  uint32_t our_mss_;
  uint32_t mss_;
  TcpState state_ = TcpState::Listen;
  TcpError error_ = TcpError::None;

  // Send side. tx_ holds every byte not yet acknowledged; tx_seq_ is the sequence number of its first byte.
  ByteRing tx_;
  uint32_t iss_;
  uint32_t snd_una_;
  uint32_t snd_nxt_;
  uint32_t snd_max_;
  uint32_t tx_seq_;
  uint32_t snd_wnd_ = 0;
  uint32_t snd_wl1_ = 0, snd_wl2_ = 0;
  uint8_t snd_wscale_ = 0;
  bool fin_queued_ = false;

  // Receive side. rx_ holds in-order data not yet read; out-of-order data lies beyond its end.
  ByteRing rx_;
  Reassembly ooo_;
  uint32_t irs_ = 0;
  uint32_t rcv_nxt_ = 0;
  uint8_t rcv_wscale_ = 0;
  bool sack_ok_ = false;         // the peer offered SACK: our ACKs report out-of-order data
  uint32_t last_ooo_offset_ = 0;  // where the latest out-of-order segment went, for the first SACK block
  uint32_t rcv_adv_edge_ = 0;  // right edge of the last window we advertised
  bool fin_received_ = false;
  std::optional<uint32_t> peer_fin_seq_;  // FIN seen ahead of missing data
  uint32_t unacked_segments_ = 0;

  // Congestion control.
  uint32_t cwnd_;
  uint32_t ssthresh_ = 0xffffffffu;
  uint32_t dupacks_ = 0;
  bool in_recovery_ = false;
  uint32_t recover_ = 0;

  // Timers (RFC 6298).
  Duration rto_;
  Duration srtt_{0};
  Duration rttvar_{0};
  bool have_rtt_ = false;
  bool timing_ = false;
  uint32_t rtt_seq_ = 0;
  Instant rtt_start_{};
  uint32_t retries_ = 0;
  std::optional<Instant> rtx_deadline_;
  std::optional<Instant> persist_deadline_;
  Duration persist_backoff_{0};
  std::optional<Instant> delack_deadline_;
  std::optional<Instant> time_wait_deadline_;
  Instant last_rx_;
  Instant last_heard_;
  Instant keepalive_deadline_;

  // Pending output.
  bool ack_now_ = false;
  bool ack_due_ = false;  // an ACK for the next poll_transmit, not for the immediate reply
  bool syn_ack_pending_ = false;
  bool rtx_one_ = false;
  bool probe_pending_ = false;
  bool rst_pending_ = false;
  std::optional<uint32_t> rst_reply_seq_;  // RST answering an unacceptable ACK during the handshake
};

}  // namespace qc::netstack
