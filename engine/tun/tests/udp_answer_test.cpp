// Answers written into the stack: whatever one IP packet cannot carry is
// dropped and counted, and never ends the UDP dispatch.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tun/udp_dispatch.h"

namespace qc::tun {
namespace {

namespace asio = boost::asio;

// Builds an endpoint from address text and a port.
UdpEndpoint at(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

// The limits follow from the 16-bit length fields. IPv4 allows 65535 − 20 (IP header) − 8 (UDP
// header) = 65507 payload bytes. The IPv6 payload length excludes its 40-byte header, so 65535 − 8
// = 65527. A source and destination of different families cannot share one packet.
TEST(UdpAnswer, WhatNoPacketCarriesIsDroppedAndCounted) {
  struct Case {
    const char* name;
    UdpEndpoint source;
    UdpEndpoint destination;
    std::size_t size;
    bool written;
  };
  const std::vector<Case> cases = {
      {"largest IPv4 datagram", at("10.77.0.1", 53), at("10.200.0.1", 5000), 65507, true},
      {"one byte more than IPv4 carries", at("10.77.0.1", 53), at("10.200.0.1", 5000), 65508, false},
      {"largest IPv6 datagram", at("fd00:77::1", 53), at("fd00:200::1", 5000), 65527, true},
      {"one byte more than IPv6 carries", at("fd00:77::1", 53), at("fd00:200::1", 5000), 65528, false},
      {"mixed families", at("10.77.0.1", 53), at("fd00:200::1", 5000), 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // The channel holds up to 4 packets. The write half owns the sender, and the receiver is kept
    // so the test can see whether a packet was queued.
    auto [sender, packets] = kit::make_channel<pktstack::Packet>(4);
    pktstack::UdpWriteHalf write(std::move(sender));
    TunDiagnostics diagnostics;
    std::optional<bool> alive;
    TunUdpDatagram answer{std::vector<std::uint8_t>(c.size, 0x5a), c.source, c.destination,
                          *contract::Destination::parse("10.77.0.1", 53)};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      alive = co_await write_udp_answer(write, std::move(answer), diagnostics);
    }, asio::detached);
    // run drives the spawned write to its end before alive and the counter are read.
    io.run();
    EXPECT_EQ(alive, true);  // the dispatch goes on either way
    EXPECT_EQ(diagnostics.udp_packet_drops.load(), c.written ? 0u : 1u);
    auto packet = packets.try_receive();
    ASSERT_EQ(packet.has_value(), c.written);
    if (packet) {
      // A written packet is the payload plus 28 bytes of headers for IPv4 (20 + 8) or 48 for IPv6
      // (40 + 8). For example, 65507 + 28 = 65535.
      EXPECT_EQ(packet->size(), c.size + (c.source.address().is_v4() ? 28u : 48u));
    }
  }
}

TEST(UdpAnswer, AGoneStackEndsTheDispatch) {
  asio::io_context io;
  auto [sender, packets] = kit::make_channel<pktstack::Packet>(4);
  pktstack::UdpWriteHalf write(std::move(sender));
  // With the receiver closed first, the write cannot be delivered, and write_udp_answer reports
  // false so the dispatch stops.
  packets.close();
  TunDiagnostics diagnostics;
  std::optional<bool> alive;
  TunUdpDatagram answer{{1, 2, 3}, at("10.77.0.1", 53), at("10.200.0.1", 5000),
                        *contract::Destination::parse("10.77.0.1", 53)};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    alive = co_await write_udp_answer(write, std::move(answer), diagnostics);
  }, asio::detached);
  io.run();
  EXPECT_EQ(alive, false);
}

}  // namespace
}  // namespace qc::tun
