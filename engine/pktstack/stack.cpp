#include "pktstack/stack.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netstack/wire.h"
#include "pktstack/address_convert.h"
#include "pktstack/packet.h"

namespace qc::pktstack {

namespace asio = boost::asio;

Expected<void, StackError> Stack::send(Packet packet) {
  if (packet.empty()) return {};
  auto ip = IpPacket::new_checked(packet);
  if (!ip) return unexpected(StackError::invalid_input(std::string("invalid IP packet: ") + to_string(ip.error())));
  const auto src = ip->src_addr(), dst = ip->dst_addr();
  if (!filters_.is_allowed(src, dst)) {
    syn_lost(packet);
    return {};
  }
  const IpProtocol proto = ip->protocol();
  switch (proto.number) {
    case IpProtocol::kIcmp:
    case IpProtocol::kTcp:
    case IpProtocol::kUdp:
    case IpProtocol::kIcmpv6:
      pending_.emplace(std::move(packet), proto.number);
      return {};
    default:
      return {};  // no stack handles it
  }
}

void Stack::syn_lost(const Packet& p) {
  if (!syn_dropped_) return;
  // Only what admission reserved a slot for: a segment the TCP stack would open a
  // connection for, read by the stack's own rules.
  auto view = netstack::parse_packet(p);
  if (!view || !netstack::opens_connection(*view)) return;
  syn_dropped_({to_asio_address(view->ip.src), view->tcp->src_port}, {to_asio_address(view->ip.dst), view->tcp->dst_port});
}

std::optional<PacketSender>* Stack::channel_of_pending() {
  const uint8_t proto = pending_->second;
  return proto == IpProtocol::kUdp ? &udp_tx_ : proto == IpProtocol::kTcp ? &tcp_tx_ : &icmp_tx_;
}

std::optional<Expected<void, StackError>> Stack::ready_now() {
  if (!pending_) return Expected<void, StackError>();
  std::optional<PacketSender>* tx = channel_of_pending();
  if (!*tx) {  // protocol switched off at build
    syn_lost(pending_->first);
    pending_.reset();
    return Expected<void, StackError>();
  }
  auto queued = (*tx)->try_send(std::move(pending_->first));
  if (queued) {
    pending_.reset();
    return Expected<void, StackError>();
  }
  pending_->first = std::move(queued.error().value);
  if (queued.error().reason == kit::TrySendError::Closed) {
    syn_lost(pending_->first);
    pending_.reset();
    return unexpected(StackError::broken_pipe("channel is closed"));
  }
  return std::nullopt;
}

asio::awaitable<Expected<void, StackError>> Stack::ready() {
  // A free slot takes the packet at once; only a full channel waits.
  if (auto now = ready_now()) co_return std::move(*now);
  std::optional<PacketSender>* tx = channel_of_pending();
  auto [error, permit] = co_await (*tx)->async_reserve(asio::as_tuple(asio::use_awaitable));
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) {
    syn_lost(pending_->first);
    pending_.reset();
    co_return unexpected(StackError::broken_pipe("channel is closed"));
  }
  auto item = std::move(*pending_);
  pending_.reset();
  permit.send(std::move(item.first));
  co_return Expected<void, StackError>();
}

void Stack::close() {
  if (stack_rx_) stack_rx_->close();
}

asio::awaitable<std::optional<Packet>> Stack::next() {
  if (!stack_rx_) co_return std::nullopt;
  co_return co_await stack_rx_->receive();
}

std::optional<Packet> Stack::try_next() {
  auto item = try_take();
  if (!item) return std::nullopt;
  return std::move(*item);
}

Expected<StackParts, StackError> StackBuilder::build() && {
  std::optional<PacketReceiver> out_rx;
  std::optional<PacketSender> out_tx = std::move(output);
  if (!out_tx) {
    auto [tx, rx] = kit::make_channel<Packet>(stack_buffer_size);
    out_tx.emplace(std::move(tx));
    out_rx.emplace(std::move(rx));
  }
  std::optional<PacketSender> udp_tx, tcp_tx, icmp_tx;
  std::optional<PacketReceiver> udp_rx, tcp_rx;
  if (enable_udp) {
    auto [t, r] = kit::make_channel<Packet>(udp_buffer_size);
    udp_tx.emplace(std::move(t));
    udp_rx.emplace(std::move(r));
  }
  if (enable_tcp) {
    auto [t, r] = kit::make_channel<Packet>(tcp_buffer_size);
    tcp_tx.emplace(std::move(t));
    tcp_rx.emplace(std::move(r));
  }
  if (enable_icmp && !enable_tcp) return unexpected(StackError::invalid_input("ICMP requires TCP"));
  if (enable_icmp) icmp_tx.emplace(*tcp_tx);

  std::optional<UdpSocket> udp;
  if (udp_rx) udp.emplace(std::move(*udp_rx), *out_tx);
  std::optional<BoxFuture> runner;
  std::optional<TcpListener> listener;
  if (tcp_rx) {
    auto [future, l] = TcpListener::create(std::move(*tcp_rx), *out_tx, mtu, tcp_rx_buffer_size, tcp_tx_buffer_size,
                                           syn_dropped);
    runner.emplace(std::move(future));
    listener.emplace(std::move(l));
  }
  StackParts parts{Stack(std::move(udp_tx), std::move(tcp_tx), std::move(icmp_tx), std::move(ip_filters),
                         std::move(out_rx), std::move(syn_dropped)),
                   std::move(runner), std::move(udp), std::move(listener)};
  return parts;
}

}  // namespace qc::pktstack
