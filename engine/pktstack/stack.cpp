/*
 * Sorts packets from the tunnel to the UDP channel or the TCP runner's inbox with back-pressure,
 * and hands out the packets bound for the tunnel. send checks, filters and holds at most one
 * packet in pending_. ready_now hands that packet on without waiting, and ready waits for room
 * when the channel or inbox is full. ready must complete before the next send, since send replaces
 * any held packet. A connection-opening SYN that is refused on the way goes to the drop hook.
 */
#include "pktstack/stack.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netstack/wire.h"
#include "pktstack/address_convert.h"
#include "pktstack/packet.h"

namespace qc::pktstack {

namespace asio = boost::asio;

Expected<void, StackError> Stack::send(Packet packet) {
  // An empty packet is accepted and dropped without a word.
  if (packet.empty()) return {};
  auto ip = IpPacket::new_checked(packet);
  if (!ip) return unexpected(StackError::invalid_input(std::string("invalid IP packet: ") + to_string(ip.error())));
  const auto src = ip->src_addr(), dst = ip->dst_addr();
  // A filtered packet counts as handled; only a connection-opening SYN among them is reported.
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
      // Replaces any packet already held, so an earlier send that was not followed by ready loses
      // its packet.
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

std::optional<Expected<void, StackError>> Stack::ready_now() {
  // With nothing held there is nothing to wait for.
  if (!pending_) return Expected<void, StackError>();
  const uint8_t proto = pending_->second;
  if (proto == IpProtocol::kUdp) return udp_ready_now();
  // TCP without a runner, or ICMP when the stack was built without ICMP, is dropped and reported
  // as success.
  if (!tcp_tx_ || (proto != IpProtocol::kTcp && !icmp_)) {  // protocol switched off at build
    syn_lost(pending_->first);
    pending_.reset();
    return Expected<void, StackError>();
  }
  return tcp_ready_now();
}

std::optional<Expected<void, StackError>> Stack::udp_ready_now() {
  if (!udp_tx_) {
    pending_.reset();
    return Expected<void, StackError>();
  }
  auto queued = udp_tx_->try_send(std::move(pending_->first));
  if (queued) {
    pending_.reset();
    return Expected<void, StackError>();
  }
  // A failed try_send hands the packet back, so it is held again before the reason is checked.
  pending_->first = std::move(queued.error().value);
  if (queued.error().reason == kit::TrySendError::Closed) {
    pending_.reset();
    return unexpected(StackError::broken_pipe("channel is closed"));
  }
  // Full: nullopt tells ready to wait for room.
  return std::nullopt;
}

std::optional<Expected<void, StackError>> Stack::tcp_ready_now() {
  // push leaves the packet in pending_ unless it reports Taken.
  switch (tcp_tx_->push(pending_->first)) {
    case TcpInboxSender::Push::Taken:
      pending_.reset();
      return Expected<void, StackError>();
    case TcpInboxSender::Push::Closed:
      syn_lost(pending_->first);
      pending_.reset();
      return unexpected(StackError::broken_pipe("channel is closed"));
    case TcpInboxSender::Push::Full:
      break;
  }
  return std::nullopt;
}

asio::awaitable<Expected<void, StackError>> Stack::ready() {
  // Room takes the packet at once; only a full channel or inbox waits.
  for (;;) {
    if (auto now = ready_now()) co_return std::move(*now);
    boost::system::error_code error;
    if (pending_->second == IpProtocol::kUdp) {
      // A granted permit holds a slot, so the held packet goes through it with no further check.
      auto [reserve_error, permit] = co_await udp_tx_->async_reserve(asio::as_tuple(asio::use_awaitable));
      if (!reserve_error) {
        auto item = std::move(*pending_);
        pending_.reset();
        permit.send(std::move(item.first));
        co_return Expected<void, StackError>();
      }
      error = reserve_error;
    } else {
      std::tie(error) = co_await tcp_tx_->async_wait_room(asio::as_tuple(asio::use_awaitable));
      if (!error) continue;  // taken, or the runner is gone: the next try tells
    }
    // Cancellation is rethrown, not turned into a broken pipe, and the packet stays held.
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    syn_lost(pending_->first);
    pending_.reset();
    co_return unexpected(StackError::broken_pipe("channel is closed"));
  }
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
  // Without an output of its own, the stack makes a channel of stack_buffer_size and keeps its
  // receiver as the stream side.
  if (!out_tx) {
    auto [tx, rx] = kit::make_channel<Packet>(stack_buffer_size);
    out_tx.emplace(std::move(tx));
    out_rx.emplace(std::move(rx));
  }
  std::optional<PacketSender> udp_tx;
  std::optional<PacketReceiver> udp_rx;
  if (enable_udp) {
    auto [t, r] = kit::make_channel<Packet>(udp_buffer_size);
    udp_tx.emplace(std::move(t));
    udp_rx.emplace(std::move(r));
  }
  // A failure here releases the channels made above unused.
  if (enable_icmp && !enable_tcp) return unexpected(StackError::invalid_input("ICMP requires TCP"));

  std::optional<UdpSocket> udp;
  // The UDP socket and the TCP listener both write into the same output.
  if (udp_rx) udp.emplace(std::move(*udp_rx), *out_tx);
  std::optional<BoxFuture> runner;
  std::optional<TcpListener> listener;
  std::optional<TcpInboxSender> tcp_tx;
  if (enable_tcp) {
    auto [future, l, inbox] = TcpListener::create(tcp_buffer_size, *out_tx, mtu, tcp_rx_buffer_size,
                                                  tcp_tx_buffer_size, syn_dropped);
    runner.emplace(std::move(future));
    listener.emplace(std::move(l));
    tcp_tx.emplace(std::move(inbox));
  }
  // syn_dropped was passed by value to TcpListener::create above, so both the runner and the Stack
  // hold the hook.
  StackParts parts{Stack(std::move(udp_tx), std::move(tcp_tx), enable_icmp, std::move(ip_filters),
                         std::move(out_rx), std::move(syn_dropped)),
                   std::move(runner), std::move(udp), std::move(listener)};
  return parts;
}

}  // namespace qc::pktstack
