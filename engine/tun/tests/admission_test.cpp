#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "netstack/checksum.h"
#include "pktstack/packet_pool.h"
#include "pktstack/stack.h"
#include "pktstack/tests/run_loop.h"
#include "tun/admission.h"

namespace qc::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
// The fake clock's present: every SYN arrives now, every session's quiet time counts back from it.
const TcpAdmission::Clock::time_point kNow = TcpAdmission::Clock::time_point{} + 24h;

Bytes tcp_header(std::uint16_t sport, std::uint16_t dport, std::uint8_t flags) {
  Bytes t(20, 0);
  t[0] = sport >> 8; t[1] = sport & 0xff; t[2] = dport >> 8; t[3] = dport & 0xff;
  t[12] = 0x50;
  t[13] = flags;
  return t;
}

// Fills in the IPv4 header checksum and the TCP checksum (TCP right after the
// IP header), as a real client sends them.
Bytes seal(Bytes p) {
  const bool v4 = p[0] >> 4 == 4;
  const std::size_t ip_header = v4 ? std::size_t(p[0] & 0x0f) * 4 : 40;
  if (v4) {
    p[10] = p[11] = 0;
    const std::uint16_t c = netstack::checksum_fold(netstack::checksum_add(0, p.data(), ip_header));
    std::memcpy(&p[10], &c, 2);
  }
  if (p[v4 ? 9 : 6] != 6 || p.size() < ip_header + 20) return p;
  const auto src = v4 ? netstack::IpAddr::v4(&p[12]) : netstack::IpAddr::v6(&p[8]);
  const auto dst = v4 ? netstack::IpAddr::v4(&p[16]) : netstack::IpAddr::v6(&p[24]);
  const std::size_t length = p.size() - ip_header;
  p[ip_header + 16] = p[ip_header + 17] = 0;
  const std::uint16_t c = netstack::checksum_fold(netstack::checksum_add(
      netstack::pseudo_header_sum(src, dst, 6, std::uint32_t(length)), &p[ip_header], length));
  std::memcpy(&p[ip_header + 16], &c, 2);
  return p;
}

Bytes ipv4(std::uint8_t last, std::uint16_t sport, std::uint16_t dport, std::uint8_t flags, std::uint16_t fragment = 0) {
  Bytes p = {0x45, 0, 0, 40, 0, 0, std::uint8_t(fragment >> 8), std::uint8_t(fragment), 64, 6, 0, 0,
             10, 0, 0, last, 10, 77, 0, 1};
  auto t = tcp_header(sport, dport, flags);
  p.insert(p.end(), t.begin(), t.end());
  return seal(p);
}

// An IPv6 SYN behind the given extension headers (each: type, bytes).
Bytes ipv6(std::vector<std::pair<std::uint8_t, Bytes>> extensions, std::uint16_t sport = 4000) {
  Bytes p(40, 0);
  p[0] = 0x60;
  p[6] = extensions.empty() ? 6 : extensions[0].first;
  p[8] = 0xfd; p[23] = 2; p[24] = 0xfd; p[39] = 1;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    Bytes header = extensions[i].second;
    header[0] = i + 1 < extensions.size() ? extensions[i + 1].first : 6;
    p.insert(p.end(), header.begin(), header.end());
  }
  auto t = tcp_header(sport, 443, 0x02);
  p.insert(p.end(), t.begin(), t.end());
  p[4] = std::uint8_t((p.size() - 40) >> 8);
  p[5] = std::uint8_t(p.size() - 40);
  return seal(p);
}

TEST(TcpAdmission, RecognisesOnlyNewSyns) {
  struct Case {
    const char* name;
    Bytes packet;
    bool syn;
  };
  Bytes hop(8, 0), routing(16, 0), auth(24, 0), fragment(8, 0), later_fragment(8, 0);
  routing[1] = 1;
  auth[1] = 4;
  later_fragment[3] = 0x08;  // fragment offset 1
  Bytes short_tail = ipv6({{0, hop}});
  short_tail.resize(short_tail.size() - 1);
  const Case cases[] = {
      {"IPv4 SYN", ipv4(2, 4000, 80, 0x02), true},
      {"IPv4 SYN-ACK", ipv4(2, 4000, 80, 0x12), false},
      {"IPv4 SYN with FIN and RST", ipv4(2, 4000, 80, 0x07), false},  // the stack drops SYN with FIN
      // The stack opens nothing for these: it does not reassemble fragments and
      // a SYN with RST is no connection request.
      {"IPv4 SYN with RST", ipv4(2, 4000, 80, 0x06), false},
      {"IPv4 SYN with data offset 4", [] { Bytes p = ipv4(2, 4000, 80, 0x02); p[32] = 0x40; return seal(p); }(), false},
      {"IPv4 SYN with data offset past the end", [] { Bytes p = ipv4(2, 4000, 80, 0x02); p[32] = 0x60; return seal(p); }(), false},
      {"IPv4 later fragment", ipv4(2, 4000, 80, 0x02, 0x0001), false},
      {"IPv4 first fragment with more-fragments", ipv4(2, 4000, 80, 0x02, 0x2000), false},
      {"IPv4 SYN with a bad TCP checksum", [] { Bytes p = ipv4(2, 4000, 80, 0x02); p[36] ^= 1; return p; }(), false},
      {"IPv4 SYN with a bad header checksum", [] { Bytes p = ipv4(2, 4000, 80, 0x02); p[10] ^= 1; return p; }(), false},
      {"source port 0", ipv4(2, 0, 80, 0x02), false},
      {"destination port 0", ipv4(2, 4000, 0, 0x02), false},
      {"IPv6 SYN", ipv6({}), true},
      // The stack reads TCP only right after the fixed IPv6 header and drops
      // the rest; a slot reserved for them would never come back.
      {"IPv6 behind hop-by-hop and routing", ipv6({{0, hop}, {43, routing}}), false},
      {"IPv6 behind authentication header", ipv6({{51, auth}}), false},
      {"IPv6 behind first fragment", ipv6({{44, fragment}}), false},
      {"IPv6 behind later fragment", ipv6({{44, later_fragment}}), false},
      {"IPv6 with a cut TCP header", short_tail, false},
      {"IPv6 no next header", [] { Bytes p = ipv6({}); p[6] = 59; return seal(p); }(), false},
      {"IPv6 SYN with a bad TCP checksum", [] { Bytes p = ipv6({}); p[56] ^= 1; return p; }(), false},
      {"empty", {}, false},
  };
  for (const auto& test : cases) EXPECT_EQ(parse_new_syn(test.packet).has_value(), test.syn) << test.name;
  auto plain = parse_new_syn(ipv6({}, 4001));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->client.port(), 4001);
  EXPECT_EQ(plain->destination.port(), 443);
  EXPECT_EQ(plain->destination.address().to_string(), "fd00::1");
}

TEST(TcpAdmission, BoundRetransmissionsAdoptionAndRelease) {
  auto admission = TcpAdmission::create(2);
  auto first = admission->reserve_syn(ipv4(2, 4000, 80, 0x02), kNow);
  auto second = admission->reserve_syn(ipv4(3, 4000, 80, 0x02), kNow);
  EXPECT_TRUE(first.pending.armed());
  EXPECT_TRUE(second.pending.armed());
  EXPECT_TRUE(admission->reserve_syn(ipv4(4, 4000, 80, 0x02), kNow).full);
  // A retransmission of a reserved SYN passes without a new reservation.
  auto again = admission->reserve_syn(ipv4(2, 4000, 80, 0x02), kNow);
  EXPECT_FALSE(again.full);
  EXPECT_FALSE(again.pending.armed());
  // Queued: the reservation stays; adopting it works even at the bound.
  first.pending.disarm();
  auto key = *parse_new_syn(ipv4(2, 4000, 80, 0x02));
  {
    auto permit = admission->adopt(key.client, key.destination);
    ASSERT_TRUE(permit);
    auto stranger = *parse_new_syn(ipv4(9, 4000, 80, 0x02));
    second.pending.disarm();
    EXPECT_FALSE(admission->adopt(stranger.client, stranger.destination));
  }
  // The permit's end frees its slot; a SYN the stack dropped gives its slot back too.
  EXPECT_EQ(admission->size(), 1u);
  auto dropped = *parse_new_syn(ipv4(3, 4000, 80, 0x02));
  admission->release(dropped.client, dropped.destination);
  EXPECT_EQ(admission->size(), 0u);
  // An armed reservation dropped (the packet was never queued) leaves nothing.
  { auto lost = admission->reserve_syn(ipv4(5, 4000, 80, 0x02), kNow); }
  EXPECT_EQ(admission->size(), 0u);
}

// A session as the admission sees it at the bound: quiet since a given
// instant, or busy (nothing), and whether it was told to end.
class FakeSession : public EvictableSession {
 public:
  explicit FakeSession(std::optional<std::chrono::milliseconds> quiet_for)
      : since_(quiet_for ? std::optional(kNow - *quiet_for) : std::nullopt) {}
  std::optional<Clock::time_point> quiet_since() const override { return since_; }
  void evict() override { ++evictions; }
  int evictions = 0;

 private:
  std::optional<Clock::time_point> since_;
};

// Fills a table of `sessions.size()` slots, one admitted connection per
// session (client 10.0.0.<2 + i>), each offered for eviction unless null.
struct FullTable {
  explicit FullTable(std::vector<std::shared_ptr<FakeSession>> offered) : sessions(std::move(offered)) {
    admission = TcpAdmission::create(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      auto reservation = admission->reserve_syn(ipv4(std::uint8_t(2 + i), 4000, 80, 0x02), kNow);
      EXPECT_TRUE(reservation.pending.armed());
      reservation.pending.disarm();
      const auto key = *parse_new_syn(ipv4(std::uint8_t(2 + i), 4000, 80, 0x02));
      permits.emplace_back(admission->adopt(key.client, key.destination));
      if (sessions[i]) permits.back()->offer_for_eviction(sessions[i]);
    }
  }
  std::shared_ptr<TcpAdmission> admission;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<std::optional<TcpAdmissionPermit>> permits;  // one per session, in order
};

std::shared_ptr<FakeSession> quiet_for(std::chrono::milliseconds quiet) { return std::make_shared<FakeSession>(quiet); }
std::shared_ptr<FakeSession> busy() { return std::make_shared<FakeSession>(std::nullopt); }

// At the bound, each new SYN takes the slot of the session quiet for longest;
// the table never holds more than the bound, and the evicted sessions' late
// permits remove nothing of the connections that took their places.
TEST(TcpAdmissionEviction, TheLongestQuietSessionGivesWayOneSynAtATime) {
  FullTable table({quiet_for(40s), quiet_for(600s), busy(), quiet_for(30s)});
  auto& admission = *table.admission;

  auto first = admission.reserve_syn(ipv4(20, 4000, 80, 0x02), kNow);
  EXPECT_FALSE(first.full);
  EXPECT_TRUE(first.pending.armed());
  EXPECT_EQ(table.sessions[1]->evictions, 1) << "quiet for 600 s";
  EXPECT_EQ(admission.size(), 4u);
  EXPECT_EQ(admission.evictions_pending(), 1u);

  // A retransmission of the new SYN neither reserves nor evicts again.
  EXPECT_FALSE(admission.reserve_syn(ipv4(20, 4000, 80, 0x02), kNow).pending.armed());
  auto second = admission.reserve_syn(ipv4(21, 4000, 80, 0x02), kNow);
  auto third = admission.reserve_syn(ipv4(22, 4000, 80, 0x02), kNow);
  EXPECT_TRUE(second.pending.armed());
  EXPECT_TRUE(third.pending.armed());
  EXPECT_EQ(table.sessions[0]->evictions, 1) << "quiet for 40 s";
  EXPECT_EQ(table.sessions[3]->evictions, 1) << "quiet for 30 s";
  EXPECT_EQ(table.sessions[2]->evictions, 0) << "busy";
  EXPECT_EQ(table.sessions[1]->evictions, 1) << "told once";
  EXPECT_EQ(admission.size(), 4u);

  // Nothing left that may give way: the next SYN is refused.
  EXPECT_TRUE(admission.reserve_syn(ipv4(23, 4000, 80, 0x02), kNow).full);

  // The evicted sessions' tasks end; their permits leave the new entries in place.
  second.pending.disarm();
  third.pending.disarm();
  table.permits[0].reset();  // the session quiet for 40 s
  table.permits[1].reset();  // for 600 s
  EXPECT_EQ(admission.size(), 4u);
  EXPECT_EQ(admission.evictions_pending(), 1u);
  table.permits[3].reset();  // for 30 s
  EXPECT_EQ(admission.evictions_pending(), 0u);
  EXPECT_EQ(admission.size(), 4u);
  // The busy session's end frees a slot for a plain reservation.
  table.permits.clear();
  EXPECT_EQ(admission.size(), 3u);
  EXPECT_TRUE(admission.reserve_syn(ipv4(23, 4000, 80, 0x02), kNow).pending.armed());
}

// A client that comes back on an evicted connection's own 4-tuple while the
// old task is still ending: the old task's permit must not remove the new
// connection's entry. (With one slot: a second client evicts the first, then
// the first client's 4-tuple evicts the second.)
TEST(TcpAdmissionEviction, AnEvictedSessionsPermitSparesItsSuccessorOnTheSameKey) {
  FullTable table({quiet_for(30s)});
  auto& admission = *table.admission;
  auto other = admission.reserve_syn(ipv4(30, 4000, 80, 0x02), kNow);
  ASSERT_TRUE(other.pending.armed());
  other.pending.disarm();
  const auto other_key = *parse_new_syn(ipv4(30, 4000, 80, 0x02));
  auto other_permit = *admission.adopt(other_key.client, other_key.destination);
  auto other_session = quiet_for(30s);
  other_permit.offer_for_eviction(other_session);
  auto again = admission.reserve_syn(ipv4(2, 4000, 80, 0x02), kNow);  // the first session's 4-tuple
  ASSERT_TRUE(again.pending.armed());
  again.pending.disarm();
  EXPECT_EQ(other_session->evictions, 1);
  table.permits.clear();  // the first session's task ends only now
  EXPECT_EQ(admission.size(), 1u) << "the new connection on the old 4-tuple keeps its slot";
  EXPECT_EQ(admission.evictions_pending(), 1u);
}

// When no session qualifies, the SYN is refused and nobody is told to end; the
// refused SYN holds no slot, so once a session ends (or grows quiet enough)
// the client's retransmission gets in.
TEST(TcpAdmissionEviction, NoSessionGivesWayUnlessQuietLongEnough) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<FakeSession>()> session;  // null: never offered (opening, or answering DNS)
    bool gone = false;                                     // offered, then its relay's record went away
  };
  const Case cases[] = {
      {"busy", busy},
      {"quiet for 1 s", [] { return quiet_for(1s); }},
      {"quiet for 3.5 s", [] { return quiet_for(3500ms); }},
      {"quiet for 29.9 s", [] { return quiet_for(29900ms); }},
      {"not offered", [] { return std::shared_ptr<FakeSession>(); }},
      {"record gone", [] { return quiet_for(600s); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = c.session();
    FullTable table({session, busy()});
    if (c.gone) {
      table.sessions[0].reset();
      session.reset();
    }
    EXPECT_TRUE(table.admission->reserve_syn(ipv4(40, 4000, 80, 0x02), kNow).full);
    if (session) {
      EXPECT_EQ(session->evictions, 0);
    }
    EXPECT_EQ(table.admission->size(), 2u);
    EXPECT_EQ(table.admission->evictions_pending(), 0u);
    // The session ends on its own: its slot goes to the SYN sent again.
    table.permits[0].reset();
    EXPECT_EQ(table.admission->size(), 1u);
    auto again = table.admission->reserve_syn(ipv4(40, 4000, 80, 0x02), kNow);
    EXPECT_TRUE(again.pending.armed());
    EXPECT_EQ(table.admission->size(), 2u);
  }
}

// The quiet time is 30 s, counted to the instant the SYN arrived: a SYN at
// 29.9 s of quiet is refused, the client's retransmission at 30 s takes the slot.
TEST(TcpAdmissionEviction, ASessionGivesWayAtThirtySecondsOfQuiet) {
  FullTable table({quiet_for(0ms), busy()});
  auto& admission = *table.admission;
  EXPECT_TRUE(admission.reserve_syn(ipv4(50, 4000, 80, 0x02), kNow + 29900ms).full);
  EXPECT_EQ(table.sessions[0]->evictions, 0);
  auto again = admission.reserve_syn(ipv4(50, 4000, 80, 0x02), kNow + 30s);
  EXPECT_FALSE(again.full);
  EXPECT_TRUE(again.pending.armed());
  EXPECT_EQ(table.sessions[0]->evictions, 1);
  EXPECT_EQ(admission.size(), 2u);
}

// Reservation and release agree for every packet: after the stack has seen
// a packet, the slots taken are exactly the connections it opened (and the
// accept loop adopted). A reservation for a packet the stack drops without
// reporting it would stay taken until the data plane is rebuilt.
TEST(TcpAdmission, ReservationsAndTheStackAgreeOnEveryPacket) {
  namespace asio = boost::asio;
  struct Case {
    const char* name;
    Bytes packet;
    std::size_t connections;
  };
  Bytes hop(8, 0);
  const Case cases[] = {
      {"IPv4 SYN", ipv4(2, 4000, 80, 0x02), 1},
      {"IPv6 SYN", ipv6({}), 1},
      {"IPv6 SYN behind hop-by-hop", ipv6({{0, hop}}), 0},
      {"IPv4 SYN with data offset 4", [] { Bytes p = ipv4(2, 4000, 80, 0x02); p[32] = 0x40; return seal(p); }(), 0},
      {"IPv4 SYN with FIN", ipv4(2, 4000, 80, 0x03), 0},
      // Checked before anything opens: a SYN with a broken checksum opens no connection.
      {"IPv4 SYN with a bad TCP checksum", [] { Bytes p = ipv4(2, 4000, 80, 0x02); p[36] ^= 1; return p; }(), 0},
      {"IPv4 first fragment of a SYN", ipv4(2, 4000, 80, 0x02, 0x2000), 0},
      {"IPv4 SYN to port 0", ipv4(2, 4000, 0, 0x02), 0},
      {"IPv4 SYN to a multicast address", [] { Bytes p = ipv4(2, 4000, 80, 0x02); p[16] = 224; return seal(p); }(), 0},
      {"IPv4 SYN-ACK", ipv4(2, 4000, 80, 0x12), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto admission = TcpAdmission::create(8);
    pktstack::StackBuilder builder;
    builder.enable_tcp = true;
    builder.mtu = 1500;
    builder.syn_dropped = [admission](const TcpEndpoint& client, const TcpEndpoint& destination) {
      admission->release(client, destination);
    };
    auto parts = std::move(builder).build();
    ASSERT_TRUE(parts);
    std::vector<TcpAdmissionPermit> permits;
    std::size_t streams = 0;
    asio::io_context io;  // last: its pending coroutines go before the objects they use
    asio::co_spawn(io, std::move(*parts->runner), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (auto stream = co_await parts->tcp->next()) {
            ++streams;
            if (auto permit = admission->adopt(stream->client(), stream->destination()))
              permits.push_back(std::move(*permit));
          }
        },
        asio::detached);
    // As the descriptor loop does: reserve, hand the packet over, keep the reservation.
    auto reservation = admission->reserve_syn(c.packet, kNow);
    ASSERT_FALSE(reservation.full);
    reservation.pending.disarm();
    ASSERT_TRUE(parts->stack.send(pktstack::make_packet(c.packet)));
    ASSERT_TRUE(*pktstack::test::run(io, parts->stack.ready()));
    // What should open opens, however long a busy machine takes; then a
    // moment more in which nothing else may.
    qc::testing::run_until(io, [&] { return streams >= c.connections; });
    io.restart();
    io.run_for(std::chrono::milliseconds(c.connections > 0 ? 50 : 450));
    EXPECT_EQ(streams, c.connections);
    EXPECT_EQ(admission->size(), c.connections);
    permits.clear();
    EXPECT_EQ(admission->size(), 0u);
    parts->stack.close();
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
}

}  // namespace
}  // namespace qc::tun
