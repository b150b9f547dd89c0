#pragma once
// UDP side of the packet stack: datagrams straight from the tunnel's UDP packets and
// answers straight back into IP packets; never touches the TCP/IP stack.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "pktstack/types.h"
#include "pktstack/udp_packet.h"

namespace qc::pktstack {

class UdpReadHalf {
 public:
  explicit UdpReadHalf(PacketReceiver input) : input_(std::move(input)) {}
  // The next valid datagram; nothing once the UDP input has ended (the Stack is gone).
  boost::asio::awaitable<std::optional<UdpDatagram>> next();

 private:
  PacketReceiver input_;
};

class UdpWriteHalf {
 public:
  explicit UdpWriteHalf(PacketSender output) : output_(std::move(output)) {}
  // Reserves one slot of the stack output channel, waiting while it is full.
  boost::asio::awaitable<Expected<void, StackError>> ready();
  // Builds and hands over one packet on the reserved slot. An empty payload sends nothing.
  Expected<void, StackError> send(const UdpDatagram& datagram);
  // Gives up the sender.
  void close();

 private:
  std::optional<PacketSender> output_;
  kit::ChannelPermit<Packet> permit_;
};

class UdpSocket {
 public:
  UdpSocket(PacketReceiver input, PacketSender output) : read_(std::move(input)), write_(std::move(output)) {}
  std::pair<UdpReadHalf, UdpWriteHalf> split() && { return {std::move(read_), std::move(write_)}; }

 private:
  UdpReadHalf read_;
  UdpWriteHalf write_;
};

}  // namespace qc::pktstack
