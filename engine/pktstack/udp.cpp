/*
 * Connects UDP datagrams to the stack's packet channels. UdpReadHalf turns each incoming raw
 * packet into a parsed datagram and skips bad ones. UdpWriteHalf needs ready() to hold a reserved
 * channel permit before send() builds the IP packet and hands it over on that permit.
 */
#include "pktstack/udp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace qc::pktstack {

boost::asio::awaitable<std::optional<UdpDatagram>> UdpReadHalf::next() {
  for (;;) {
    auto pkt = co_await input_.receive();
    // A closed input channel ends the stream of datagrams.
    if (!pkt) co_return std::nullopt;
    auto d = parse_udp_packet(*pkt);
    if (!d) continue;  // bad IP or UDP header: discarded silently
    co_return d;
  }
}

boost::asio::awaitable<Expected<void, StackError>> UdpWriteHalf::ready() {
  // A permit already held is reused, so calling ready() twice reserves only one slot.
  if (permit_) co_return Expected<void, StackError>();
  if (!output_) co_return unexpected(StackError::other("channel closed"));
  auto [error, permit] = co_await output_->async_reserve(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Cancellation is rethrown so the coroutine unwinds rather than reporting a closed channel.
  if (error == boost::asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) co_return unexpected(StackError::other("channel closed"));
  permit_ = std::move(permit);
  co_return Expected<void, StackError>();
}

Expected<void, StackError> UdpWriteHalf::send(const UdpDatagram& d) {
  // An empty payload returns before the permit is checked or used.
  if (d.payload.empty()) return {};
  auto pkt = build_udp_packet(d.payload, d.source, d.destination);
  if (!pkt) return unexpected(std::move(pkt.error()));
  if (!permit_ || !output_ || output_->is_closed()) return unexpected(StackError::other("send error: channel closed"));
  permit_.send(std::move(*pkt));
  return {};
}

void UdpWriteHalf::close() {
  // The reservation is given up before the sender is dropped.
  permit_ = {};
  output_.reset();
}

}  // namespace qc::pktstack
