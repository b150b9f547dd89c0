#pragma once
// The packet stack adapter's front: every IP packet from the tunnel goes into one Stack,
// which sorts TCP and ICMP to the TCP listener's runner and UDP to the UDP socket, and
// every packet for the tunnel comes out of the same Stack.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "pktstack/filter.h"
#include "pktstack/tcp.h"
#include "pktstack/tcp_inbox.h"
#include "pktstack/types.h"
#include "pktstack/udp.h"

namespace qc::pktstack {

class Stack {
 public:
  Stack(Stack&&) noexcept = default;
  Stack& operator=(Stack&&) noexcept = default;

  // Sink side. send() classifies and filters one packet and holds it; ready()/flush()
  // hand a held packet on, waiting for room (the back-pressure of ingress): UDP
  // into the UDP socket's channel, TCP and ICMP into the TCP runner's inbox. The
  // sink side runs on the TCP runner's thread.
  boost::asio::awaitable<Expected<void, StackError>> ready();
  Expected<void, StackError> send(Packet packet);
  boost::asio::awaitable<Expected<void, StackError>> flush() { return ready(); }
  // ready() when it need not wait: nothing when the held packet waits for room.
  std::optional<Expected<void, StackError>> ready_now();
  // No further outbound packets are accepted; those queued can still be read.
  void close();

  // Stream side: the next packet for the tunnel; nothing once every producer is gone.
  // A stack built with an output of its own (StackBuilder::output) has no
  // stream side: its packets go to that output, and these find none.
  boost::asio::awaitable<std::optional<Packet>> next();
  // The next packet if one is queued, without waiting (nothing also when none is).
  std::optional<Packet> try_next();
  // try_next() that tells an empty queue (Empty) from one that has ended (Closed).
  Expected<Packet, kit::TryReceiveError> try_take() {
    if (!stack_rx_) return unexpected(kit::TryReceiveError::Closed);
    return stack_rx_->try_receive();
  }
  // Completes when a packet for the tunnel is queued or every producer is gone,
  // taking nothing: a wait that loses a race loses no packet. Only for a stack
  // with a stream side.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return stack_rx_->async_wait_ready(std::forward<Token>(token));
  }

 private:
  friend class StackBuilder;
  Stack(std::optional<PacketSender> udp, std::optional<TcpInboxSender> tcp, bool icmp, IpFilters filters,
        std::optional<PacketReceiver> stack_rx, SynDropHook hook)
      : udp_tx_(std::move(udp)), tcp_tx_(std::move(tcp)), icmp_(icmp), filters_(std::move(filters)),
        stack_rx_(std::move(stack_rx)), syn_dropped_(std::move(hook)) {}
  void syn_lost(const Packet& p);
  std::optional<Expected<void, StackError>> udp_ready_now();
  std::optional<Expected<void, StackError>> tcp_ready_now();

  std::optional<PacketSender> udp_tx_;
  std::optional<TcpInboxSender> tcp_tx_;  // TCP, and ICMP when icmp_
  bool icmp_ = false;
  IpFilters filters_;
  std::optional<std::pair<Packet, uint8_t>> pending_;
  std::optional<PacketReceiver> stack_rx_;
  SynDropHook syn_dropped_;
};

struct StackParts {
  Stack stack;
  std::optional<BoxFuture> runner;
  std::optional<UdpSocket> udp;
  std::optional<TcpListener> tcp;
};

class StackBuilder {
 public:
  IpFilters ip_filters = IpFilters::with_non_broadcast();
  size_t stack_buffer_size = 1024;
  size_t udp_buffer_size = 512;
  size_t tcp_buffer_size = 512;
  size_t mtu = 1504;
  uint32_t tcp_rx_buffer_size = 327660;
  uint32_t tcp_tx_buffer_size = 327660;
  bool enable_udp = false;
  bool enable_tcp = false;
  bool enable_icmp = false;
  // Told about every SYN of a new connection that the stack drops or refuses.
  SynDropHook syn_dropped;
  // Where the packets for the tunnel go when set (the tunnel writer's own
  // queue, so no task has to move them over); else the stack's stream side.
  std::optional<PacketSender> output;

  StackBuilder add_ip_filter(IpFilter f) && {
    ip_filters.add(std::move(f));
    return std::move(*this);
  }
  StackBuilder set_ip_filters(IpFilters f) && {
    ip_filters = std::move(f);
    return std::move(*this);
  }
  // Fails with InvalidInput "ICMP requires TCP" when ICMP is on without TCP.
  Expected<StackParts, StackError> build() &&;
};

}  // namespace qc::pktstack
