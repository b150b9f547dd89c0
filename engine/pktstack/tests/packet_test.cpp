/*
 * Unit tests for the packet layer beneath the Stack: IP header validation, the packet pool's reuse
 * of storage, source and destination filters, the builder's option checks, how Stack::send sorts
 * packets to UDP, to TCP or to a silent drop, and the orphan table's eviction and verdicts.
 * Helpers build zero-filled IPv4 and IPv6 packets through write_ip_header and seal TCP checksums
 * so that crafted segments pass parsing. Backpressure is read through ready(), run on a local
 * io_context via test::run, or through ready_now(), which answers without running anything.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "netstack/checksum.h"
#include "netstack/wire.h"
#include "pktstack/filter.h"
#include "pktstack/orphan_table.h"
#include "pktstack/packet.h"
#include "pktstack/packet_pool.h"
#include "pktstack/stack.h"
#include "run_loop.h"

namespace qc::pktstack {
namespace {
namespace asio = boost::asio;

// Header plus `payload` zero bytes, with the header's lengths taken from `payload` and TTL 64; the
// default gives 20 + 8 = 28 bytes.
std::vector<uint8_t> v4_packet(const char* src, const char* dst, uint8_t proto, size_t payload = 8) {
  std::vector<uint8_t> p(20 + payload, 0);
  netstack::write_ip_header(p.data(), *netstack::IpAddr::parse(src), *netstack::IpAddr::parse(dst), proto, payload, 64);
  return p;
}
// Fills in the TCP checksum of an IPv4 packet built by v4_packet().
void seal_tcp(std::vector<uint8_t>& p) {
  // Source and destination sit at offsets 12 and 16 of the 20-byte IPv4 header. The TCP checksum
  // field, at TCP offset 16, is packet bytes 36-37 and must be zero while the sum is taken.
  const auto src = netstack::IpAddr::v4(&p[12]), dst = netstack::IpAddr::v4(&p[16]);
  const size_t length = p.size() - 20;
  p[36] = p[37] = 0;
  const uint16_t c = netstack::checksum_fold(
      netstack::checksum_add(netstack::pseudo_header_sum(src, dst, 6, uint32_t(length)), &p[20], length));
  std::memcpy(&p[36], &c, 2);
}
// Same as v4_packet with the 40-byte IPv6 header, so the default is 48 bytes.
std::vector<uint8_t> v6_packet(const char* src, const char* dst, uint8_t next, size_t payload = 8) {
  std::vector<uint8_t> p(40 + payload, 0);
  netstack::write_ip_header(p.data(), *netstack::IpAddr::parse(src), *netstack::IpAddr::parse(dst), next, payload, 64);
  return p;
}

TEST(IpPacket, ValidatesLengthsFromTheHeader) {
  auto ok = v4_packet("10.0.0.1", "10.0.0.2", 6);
  ok.push_back(0xaa);  // trailing bytes are fine
  ASSERT_TRUE(IpPacket::new_checked(ok));
  EXPECT_EQ(IpPacket::new_checked(ok)->protocol().number, IpProtocol::kTcp);
  EXPECT_EQ(IpPacket::new_checked(ok)->dst_addr().to_string(), "10.0.0.2");
  auto small_total = v4_packet("10.0.0.1", "10.0.0.2", 6);
  small_total[3] = 10;  // Total Length below the header length
  EXPECT_EQ(IpPacket::new_checked(small_total).error(), PacketParseError::BadTotalLength);
  auto big_total = v4_packet("10.0.0.1", "10.0.0.2", 6);
  // The header claims 28 bytes but only 25 remain, so the declared total overruns the buffer.
  big_total.resize(25);
  EXPECT_EQ(IpPacket::new_checked(big_total).error(), PacketParseError::BadTotalLength);
  auto v6 = v6_packet("fd00::1", "2001:db8::1", 17);
  EXPECT_EQ(IpPacket::new_checked(v6)->src_addr().to_string(), "fd00::1");
  // 45 bytes are fewer than the 40 + 8 the payload length requires.
  v6.resize(45);
  EXPECT_FALSE(IpPacket::new_checked(v6));
  // A version nibble of 5 is neither 4 nor 6.
  const std::vector<uint8_t> v5 = {0x50, 0, 0, 0};
  EXPECT_FALSE(IpPacket::new_checked(v5));
}

// The first copy gets storage for 1500 bytes; once recycled, that storage serves the 3-byte copy
// and then the 1500-byte copy again, so recycling keeps capacity while size follows the bytes
// copied.
TEST(PacketPool, CopiesExactlyAndReusesRecycledStorage) {
  const Packet big(1500, 0xab), small{1, 2, 3};
  Packet first = make_packet(big);
  EXPECT_EQ(first, big);
  const uint8_t* storage = first.data();
  recycle_packet(std::move(first));
  Packet second = make_packet(small);  // the recycled storage, sized to its own bytes
  EXPECT_EQ(second, small);
  EXPECT_EQ(second.data(), storage);
  recycle_packet(std::move(second));
  Packet third = make_packet(big);
  EXPECT_EQ(third, big);
  EXPECT_EQ(third.data(), storage);
}

// The non-broadcast preset refuses limited-broadcast and multicast destinations and unspecified
// sources, in both families; a default-constructed IpFilters allows everything.
TEST(IpFilters, NonBroadcastFilterAndListOrder) {
  auto f = IpFilters::with_non_broadcast();
  auto a = [](const char* s) { return asio::ip::make_address(s); };
  EXPECT_TRUE(f.is_allowed(a("10.0.0.1"), a("8.8.8.8")));
  EXPECT_FALSE(f.is_allowed(a("10.0.0.1"), a("255.255.255.255")));
  EXPECT_FALSE(f.is_allowed(a("10.0.0.1"), a("224.0.0.251")));
  EXPECT_FALSE(f.is_allowed(a("0.0.0.0"), a("8.8.8.8")));
  EXPECT_FALSE(f.is_allowed(a("fd00::1"), a("ff02::1")));
  EXPECT_FALSE(f.is_allowed(a("::"), a("2001:db8::1")));
  int calls = 0;
  f.add(make_ip_filter([&](const auto&, const auto&) { return ++calls, false; }));
  EXPECT_FALSE(f.is_allowed(a("10.0.0.1"), a("239.1.1.1")));
  EXPECT_EQ(calls, 0);  // evaluation stopped at the first refusal
  EXPECT_TRUE(IpFilters().is_allowed(a("0.0.0.0"), a("255.255.255.255")));
}

TEST(StackSend, SortsFiltersAndRefusesBadPackets) {
  asio::io_context io;
  StackBuilder b;
  b.enable_udp = true;
  b.enable_tcp = true;
  b.enable_icmp = true;
  std::vector<std::string> dropped_syns;
  b.syn_dropped = [&](const auto& c, const auto& d) { dropped_syns.push_back(c.address().to_string() + ">" + d.address().to_string()); };
  auto parts = std::move(b).build();
  ASSERT_TRUE(parts);
  Stack& s = parts->stack;
  // An empty packet is accepted and ignored rather than reported as an error.
  EXPECT_TRUE(s.send({}));
  auto bad = v4_packet("10.0.0.1", "10.0.0.2", 6);
  // Setting Total Length to 10 makes parsing fail, which send reports as InvalidInput.
  bad[3] = 10;
  auto r = s.send(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StackError::Kind::InvalidInput);
  EXPECT_EQ(r.error().message.rfind("invalid IP packet: ", 0), 0u);
  // Filtered and unsupported packets succeed and are dropped; a filtered SYN is reported.
  auto syn = v4_packet("10.0.0.1", "255.255.255.255", 6, 20);
  syn[20 + 1] = 40;  // ports 40 and 80
  syn[20 + 3] = 80;
  // Data offset of 5 words (20 bytes); 0x02 in the next byte is SYN alone.
  syn[20 + 12] = 0x50;
  syn[20 + 13] = 0x02;
  seal_tcp(syn);
  EXPECT_TRUE(s.send(syn));
  EXPECT_EQ(dropped_syns, std::vector<std::string>{"10.0.0.1>255.255.255.255"});
  // Next header 0 (hop-by-hop) is not handled; the packet is dropped and send still succeeds.
  EXPECT_TRUE(s.send(v6_packet("fd00::1", "2001:db8::1", 0)));  // hop-by-hop header
  EXPECT_TRUE(test::run(io, s.ready()));
  // UDP reaches the UDP socket.
  EXPECT_TRUE(s.send(v4_packet("10.0.0.1", "10.0.0.2", 17)));
  // The UDP packet went to the UDP socket, so ready() yields a successful Expected.
  EXPECT_TRUE(*test::run(io, s.ready()));
}

// The builder rejects ICMP without TCP before building anything.
TEST(StackBuilder, IcmpRequiresTcp) {
  StackBuilder b;
  b.enable_icmp = true;
  auto parts = std::move(b).build();
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().message, "ICMP requires TCP");
}

TEST(StackSend, FullUdpChannelHoldsThePacketUntilThereIsRoom) {
  asio::io_context io;
  StackBuilder b;
  b.enable_udp = true;
  // Room for a single datagram, so the second one must wait.
  b.udp_buffer_size = 1;
  auto parts = std::move(b).build();
  Stack& s = parts->stack;
  auto [rd, wr] = std::move(*parts->udp).split();
  std::vector<uint8_t> udp = v4_packet("10.0.0.1", "10.0.0.2", 17, 12);
  // UDP length 12 is the 8-byte header plus 4 payload bytes, which is why the datagram read later
  // has 4 bytes.
  udp[20 + 5] = 12;  // UDP length 12
  ASSERT_TRUE(s.send(udp));
  ASSERT_TRUE(*test::run(io, s.ready()));
  ASSERT_TRUE(s.send(udp));
  // The channel is full: ready() does not complete until the reader takes one.
  auto second = test::run(io, s.ready(), std::chrono::milliseconds(100));
  EXPECT_FALSE(second);
  // The context stopped during the previous run, so it must be restarted before it can run again.
  io.restart();
  auto d = test::run(io, rd.next());
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->payload.size(), 4u);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));  // the earlier ready() completes now
  auto d2 = test::run(io, rd.next());
  ASSERT_TRUE(d2 && *d2);  // the held packet was not lost
}

// A sealed IPv4 TCP segment from 10.0.0.1:40 to 10.0.0.2:port with the given flags.
std::vector<uint8_t> tcp_segment(uint8_t port, uint8_t flags) {
  auto p = v4_packet("10.0.0.1", "10.0.0.2", 6, 20);
  p[20 + 1] = 40;
  p[20 + 3] = port;
  p[20 + 12] = 0x50;
  p[20 + 13] = flags;
  seal_tcp(p);
  return p;
}

// A TCP inbox of 2 takes two segments at once, which ready_now confirms; the third fills it and is
// held by the Stack.
TEST(StackSend, FullTcpInboxHoldsThePacketUntilTheRunnerTakesTheBatch) {
  constexpr uint8_t kAck = 0x10;
  asio::io_context io;
  StackBuilder b;
  b.enable_tcp = true;
  b.tcp_buffer_size = 2;
  auto parts = std::move(b).build();
  ASSERT_TRUE(parts);
  Stack& s = parts->stack;
  for (uint8_t port = 1; port <= 2; ++port) {
    ASSERT_TRUE(s.send(tcp_segment(port, kAck)));
    ASSERT_TRUE(s.ready_now());
  }
  // The inbox is full and its runner not running: the third packet is held.
  ASSERT_TRUE(s.send(tcp_segment(3, kAck)));
  EXPECT_FALSE(s.ready_now());
  std::optional<Expected<void, StackError>> handed;
  // The handler stores the Expected, so `handed` stays empty as long as ready() is pending.
  asio::co_spawn(io, s.ready(), [&](std::exception_ptr, Expected<void, StackError> r) { handed = r; });
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(handed);
  // The runner takes the batch; the held packet goes in after it.
  bool runner_ended = false;
  asio::co_spawn(io, std::move(*parts->runner), [&](std::exception_ptr, auto) { runner_ended = true; });
  ASSERT_TRUE(qc::testing::run_until(io, [&] { return handed.has_value(); }));
  EXPECT_TRUE(*handed);
  // Taking a batch does not end the runner; it keeps waiting for more.
  EXPECT_FALSE(runner_ended);
}

// With an inbox of 1 the second SYN is held. Destroying the runner unused fails the pending
// ready() with BrokenPipe and reports that held SYN, with both ports, through syn_dropped.
TEST(StackSend, GoneTcpRunnerFailsTheHeldPacketAndReportsItsSyn) {
  constexpr uint8_t kSyn = 0x02;
  asio::io_context io;
  StackBuilder b;
  b.enable_tcp = true;
  b.tcp_buffer_size = 1;
  std::vector<std::string> dropped_syns;
  b.syn_dropped = [&](const auto& c, const auto& d) {
    dropped_syns.push_back(c.address().to_string() + ":" + std::to_string(c.port()) + ">" +
                           d.address().to_string() + ":" + std::to_string(d.port()));
  };
  auto parts = std::move(b).build();
  ASSERT_TRUE(parts);
  Stack& s = parts->stack;
  ASSERT_TRUE(s.send(tcp_segment(1, kSyn)));
  ASSERT_TRUE(s.ready_now());
  ASSERT_TRUE(s.send(tcp_segment(2, kSyn)));
  std::optional<Expected<void, StackError>> result;
  asio::co_spawn(io, s.ready(), [&](std::exception_ptr, Expected<void, StackError> r) { result = r; });
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(result);  // waits for room
  parts->runner.reset();  // the runner goes without having run
  ASSERT_TRUE(qc::testing::run_until(io, [&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, StackError::Kind::BrokenPipe);
  EXPECT_EQ(dropped_syns, std::vector<std::string>{"10.0.0.1:40>10.0.0.2:2"});
  // Later packets are refused at once.
  ASSERT_TRUE(s.send(tcp_segment(3, kSyn)));
  auto later = s.ready_now();
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
}

// Entries 0 to kCapacity-1 expire 0 to kCapacity-1 ms after `now`; adding one more evicts port 0,
// the earliest deadline, and keeps the size at kCapacity.
TEST(OrphanTable, EvictsTheEarliestExpiringEntryWhenFull) {
  OrphanTable t;
  const auto now = OrphanTable::Clock::now();
  auto tuple = [](uint16_t port) {
    return netstack::FourTuple{{netstack::IpAddr::v4(10, 0, 0, 1), port}, {netstack::IpAddr::v4(1, 1, 1, 1), 80}};
  };
  for (uint16_t i = 0; i < OrphanTable::kCapacity; ++i) t.remember(tuple(i), now + std::chrono::milliseconds(i));
  t.remember(tuple(60000), now + std::chrono::seconds(1));
  EXPECT_EQ(t.size(), OrphanTable::kCapacity);
  EXPECT_FALSE(t.contains(tuple(0)));
  EXPECT_TRUE(t.contains(tuple(1)));
  bool payload = false;
  // With every flag false, check swallows the segment and keeps the entry; with the last boolean
  // set, it returns Continue, sets *payload and forgets the entry.
  EXPECT_EQ(t.check(tuple(5), false, false, false, false, now, &payload), OrphanTable::Verdict::Swallow);
  EXPECT_EQ(t.check(tuple(5), false, false, false, true, now, &payload), OrphanTable::Verdict::Continue);
  EXPECT_TRUE(payload);
  EXPECT_FALSE(t.contains(tuple(5)));
}

}  // namespace
}  // namespace qc::pktstack
