/*
 * Tests DnsState's two ways of mapping an address back to a domain name: fake addresses handed out
 * per name from a counter, and real addresses learnt from answers with a clamped TTL. Every test
 * drives one DnsState through fake_ip_for, remember and domain_for, with times given as offsets
 * from one fixed instant. The tests check counter stability, eviction at the size bounds,
 * wrap-round of the counter, TTL expiry, and that a fake mapping takes precedence over a learnt
 * one.
 */
#include "dns/dns_state.h"

#include <gtest/gtest.h>

namespace qc::dns {
namespace {

using boost::asio::ip::make_address;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One shared base instant, so every expiry below is an exact offset from it rather than from a
// moving clock.
const DnsState::Instant t0 = DnsState::Clock::now();

// Turns the optional address into text, with "error" for an absent one, so each check is a plain
// string comparison.
std::string fake_of(DnsState& s, const std::string& name, DnsState::Instant now = t0) {
  auto a = s.fake_ip_for(name, now);
  return a ? a->to_string() : "error";
}

TEST(FakeIpMap, AllocationAndStability) {
  DnsState s;
  EXPECT_EQ(fake_of(s, "first.example"), "198.18.0.1");
  EXPECT_EQ(fake_of(s, "second.example"), "198.18.0.2");
  EXPECT_EQ(fake_of(s, "first.example"), "198.18.0.1");
  // Two distinct names have been allocated so far; repeating "first.example" reused its address
  // instead of taking a third.
  EXPECT_EQ(s.next_fake(), 2u) << "asking again does not advance the counter";
  EXPECT_EQ(s.domain_for(make_address("198.18.0.2"), t0), "second.example");
  EXPECT_FALSE(s.domain_for(make_address("198.18.0.3"), t0));
  // This is the IPv4-mapped form of a fake address, and it still finds nothing.
  EXPECT_FALSE(s.domain_for(make_address("::ffff:198.18.0.1"), t0)) << "IPv6 never consults the fake map";
}

TEST(FakeIpMap, EvictsTheOldestNameAtTheBoundAndWraps) {
  DnsState s;
  for (std::size_t i = 0; i < DnsState::kMaxFakeNames; ++i) ASSERT_NE(fake_of(s, "n" + std::to_string(i)), "error");
  EXPECT_EQ(s.fake_count(), DnsState::kMaxFakeNames);
  // The oldest name's address was also learnt from an answer: that mapping survives.
  s.remember("learnt.example", {{make_address("198.18.0.1"), 60}}, t0);
  // The newcomer does not reuse n0's address: the counter keeps advancing while n0, the oldest
  // name, is evicted to stay at the bound.
  EXPECT_EQ(fake_of(s, "newcomer"), "198.19.0.1");
  EXPECT_EQ(s.fake_count(), DnsState::kMaxFakeNames);
  // With n0's fake mapping gone, the learnt answer for the same address becomes visible.
  EXPECT_EQ(s.domain_for(make_address("198.18.0.1"), t0), "learnt.example") << "n0 was evicted";
  EXPECT_EQ(s.domain_for(make_address("198.18.0.2"), t0), "n1") << "only the oldest went";
  EXPECT_EQ(s.domain_for(make_address("198.18.0.3"), t0), "n2");
  // Keep allocating until the counter has gone once round the range.
  while (s.next_fake() < DnsState::kFakeCount) ASSERT_NE(fake_of(s, "m" + std::to_string(s.next_fake())), "error");
  // Once the counter has gone round the range, allocation starts again at the first address.
  EXPECT_EQ(fake_of(s, "after-wrap"), "198.18.0.1");
  EXPECT_EQ(fake_of(s, "after-wrap-2"), "198.18.0.2");
}

TEST(LearntAnswers, TtlIsClampedToOneTo600Seconds) {
  DnsState s;
  s.remember("zero.example", {{make_address("10.0.0.1"), 0}}, t0);
  s.remember("day.example", {{make_address("10.0.0.2"), 86'400}}, t0);
  // A TTL of 0 is raised to 1 s, so the entry is live at 999 ms and gone at exactly 1 s.
  EXPECT_EQ(s.domain_for(make_address("10.0.0.1"), t0 + milliseconds(999)), "zero.example");
  EXPECT_FALSE(s.domain_for(make_address("10.0.0.1"), t0 + seconds(1)));
  // A TTL of 86,400 s is cut to 600 s, so the entry is live at 599 s and gone at 600 s.
  EXPECT_EQ(s.domain_for(make_address("10.0.0.2"), t0 + seconds(599)), "day.example");
  EXPECT_FALSE(s.domain_for(make_address("10.0.0.2"), t0 + seconds(600)));
  // By the last lookups both entries had expired, and the count expects neither to remain.
  EXPECT_EQ(s.answer_count(), 0u);
}

TEST(LearntAnswers, RefreshExtendsAndLaterAnswerWins) {
  DnsState s;
  s.remember("a.example", {{make_address("2001:db8::1"), 5}}, t0);
  s.remember("b.example", {{make_address("2001:db8::1"), 5}}, t0 + seconds(4));
  // The second answer, given at 4 s with a 5 s TTL, replaces the first and lasts until 9 s, so at
  // 6 s it is still live.
  EXPECT_EQ(s.domain_for(make_address("2001:db8::1"), t0 + seconds(6)), "b.example");
  EXPECT_FALSE(s.domain_for(make_address("2001:db8::1"), t0 + seconds(9)));
}

TEST(LearntAnswers, FakeMappingShadowsAnAnswer) {
  DnsState s;
  ASSERT_EQ(fake_of(s, "proxied.example"), "198.18.0.1");
  s.remember("real.example", {{make_address("198.18.0.1"), 60}}, t0);
  // The fake map is checked first, so the learnt answer for the same address stays hidden.
  EXPECT_EQ(s.domain_for(make_address("198.18.0.1"), t0), "proxied.example");
}

TEST(LearntAnswers, BoundedMapAndQueues) {
  DnsState s;
  for (std::uint32_t i = 0; i <= DnsState::kMaxAnswers; ++i)
    s.remember("n", {{boost::asio::ip::address_v4(0x0A000000 + i), 600}}, t0);
  EXPECT_EQ(s.answer_count(), DnsState::kMaxAnswers);
  EXPECT_FALSE(s.domain_for(boost::asio::ip::address_v4(0x0A000000), t0)) << "oldest evicted";
  EXPECT_TRUE(s.domain_for(boost::asio::ip::address_v4(0x0A000001), t0));
  // One address answered again and again: the queues stay bounded.
  for (int i = 0; i < 100'000; ++i) s.remember("again", {{make_address("10.255.0.1"), 600}}, t0);
  // 100,000 refreshes of one address must not grow the order or expiry records past twice the
  // bound plus one.
  EXPECT_LE(s.answer_order_records(), 2 * DnsState::kMaxAnswers + 1);
  EXPECT_LE(s.expiry_records(), 2 * DnsState::kMaxAnswers + 1);
  EXPECT_EQ(s.domain_for(make_address("10.255.0.1"), t0), "again");
}

}  // namespace
}  // namespace qc::dns
