/*
 * Checks the wire-level half of the DNS code on hand-built messages. ParsedQuery::parse accepts
 * one IN-class question with an uncompressed name and lowercases it. Its refusals split into
 * BadMessage for malformed bytes and UnsupportedMessage for well-formed queries it will not serve.
 * The response builders are compared byte for byte, and address_answers is checked for which
 * records it keeps and which faults reject a whole response.
 */
#include "dns/dns_message.h"

#include <gtest/gtest.h>

#include "dns/tests/dns_wire.h"

namespace qc::dns {
namespace {

using test::Bytes;

// question_end is the offset just past QTYPE and QCLASS. For "a.b" that is 12 header bytes, 5 name
// bytes (1 a 1 b 0) and 4, giving 21, so the OPT record after it is left unread. The longest name
// has 250 letters and 3 dots; its four length bytes and final zero make 255 encoded bytes.
TEST(DnsParse, ReadsTheQuestion) {
  const Bytes q = test::query("WWW.Example.COM", kTypeA);
  auto parsed = ParsedQuery::parse(q);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "www.example.com");
  EXPECT_EQ(parsed->qtype, kTypeA);
  EXPECT_EQ(parsed->question_end, q.size());
  // Additional records after the question are ignored.
  auto with_opt = ParsedQuery::parse(test::query_with_opt("a.b", kTypeAAAA));
  ASSERT_TRUE(with_opt);
  EXPECT_EQ(with_opt->question_end, 12u + 5u + 4u);
  // The longest name: 255 encoded bytes, 253 bytes of text.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');
  auto long_ok = ParsedQuery::parse(test::query(longest, kTypeA));
  ASSERT_TRUE(long_ok);
  EXPECT_EQ(long_ok->name.size(), 253u);
}

// The name starts at offset 12 with length byte 7 for "example". So resize(15) leaves 2 of its 7
// bytes, resize(24) keeps both labels but drops the final zero, and q[13] replaces its first
// letter. A 62-letter last label pushes the encoding to 256 bytes. A pointer 0xC0 0x0C is refused
// even though it points inside the message.
TEST(DnsParse, RefusalsTable) {
  auto with = [](auto change) {
    Bytes q = test::query("example.com", kTypeA);
    change(q);
    return q;
  };
  struct Case {
    const char* name;
    Bytes message;
    DnsError error;
  };
  const std::vector<Case> cases = {
      {"11 bytes", Bytes(11, 0), DnsError::BadMessage},
      {"QR set", with([](Bytes& q) { q[2] |= 0x80; }), DnsError::BadMessage},
      {"no question", with([](Bytes& q) { q[5] = 0; }), DnsError::UnsupportedMessage},
      {"two questions", with([](Bytes& q) { q[5] = 2; }), DnsError::UnsupportedMessage},
      {"label of 64", test::query(std::string(64, 'a'), kTypeA), DnsError::BadMessage},
      {"no name bytes", test::header(1, 1, 0, 1, 0), DnsError::BadMessage},
      {"label past end", with([](Bytes& q) { q.resize(15); }), DnsError::BadMessage},
      {"no final zero", with([](Bytes& q) { q.resize(12 + 12); }), DnsError::BadMessage},
      {"byte 0x80 in label", with([](Bytes& q) { q[13] = 0x80; }), DnsError::BadMessage},
      {"encoded name over 255", test::query(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                                std::string(63, 'c') + "." + std::string(62, 'd'),
                                            kTypeA),
       DnsError::BadMessage},
      {"root name", test::query("", kTypeA), DnsError::BadMessage},
      {"class missing", with([](Bytes& q) { q.resize(q.size() - 1); }), DnsError::BadMessage},
      {"class CH", test::query("example.com", kTypeA, 1, 3), DnsError::UnsupportedMessage},
  };
  Bytes pointer = test::header(1, 1, 0, 1, 0);
  pointer.insert(pointer.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  EXPECT_EQ(ParsedQuery::parse(pointer).error(), DnsError::BadMessage) << "pointer in question";
  for (const Case& c : cases) {
    auto parsed = ParsedQuery::parse(c.message);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name;
  }
}

// The question sets opcode 15 with AA, TC and RD. The fake answer keeps the opcode and RD, sets
// QR, and clears AA and TC. Its record points back to the name at offset 12, type A, class IN, TTL
// 60, four data bytes. The empty answer is exactly header plus question.
TEST(DnsResponses, ShellFakeAndEmpty) {
  Bytes q = test::query_with_opt("Proxied.Example", kTypeA, 0xBEEF);
  q[2] = 0x78 | 0x04 | 0x02 | 0x01;  // opcode 15, AA, TC, RD
  auto parsed = ParsedQuery::parse(q);
  ASSERT_TRUE(parsed);
  const Bytes fake = fake_response(q, *parsed, boost::asio::ip::make_address_v4("198.18.0.7"));
  Bytes expected = {0xBE, 0xEF, 0x80 | 0x78 | 0x01, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  expected.insert(expected.end(), q.begin() + 12, q.begin() + static_cast<std::ptrdiff_t>(parsed->question_end));
  expected.insert(expected.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 18, 0, 7});
  EXPECT_EQ(fake, expected) << "question echoed in the client's case, no OPT record";

  const Bytes empty = empty_response(q, *parsed);
  EXPECT_EQ(empty.size(), parsed->question_end);
  EXPECT_EQ(empty[3], 0x80);
  EXPECT_EQ(empty[7], 0);
  EXPECT_EQ(servfail_response(q, *parsed)[3], 0x82);
}

Bytes response_with(std::uint16_t qd, std::uint16_t an) { return test::header(1, 0x81, 0x80, qd, an); }

// From the five records only the well-formed IN A and AAAA ones are kept: the CNAME, the A with
// RDLENGTH 5 and the class-3 A are skipped. 127 one-letter labels encode to 255 bytes and pass,
// while 128 make 257 and fail. Forward and self pointers, 17 questions, a clear QR bit, truncated
// record data, label type 0x40 and a short header are each rejected.
TEST(DnsAddressAnswers, RecordsAndFaults) {
  Bytes r = test::header(1, 0x81, 0x80, 1, 5);
  test::put_name(r, "www.example.com");
  test::put16(r, 1);
  test::put16(r, 1);
  Bytes cname;
  test::put_name(cname, "edge.example.net");
  test::put_record(r, 5, 300, cname);
  test::put_record(r, 1, 30, {10, 0, 0, 1});
  test::put_record(r, 1, 30, {10, 0, 0, 2, 9});  // RDLENGTH 5: skipped
  test::put_record(r, 1, 40, {10, 0, 0, 3}, 3);  // class CH: skipped
  test::put_record(r, 28, 50, Bytes(16, 0x20));
  auto answers = address_answers(r);
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_EQ((*answers)[0].address.to_string(), "10.0.0.1");
  EXPECT_EQ((*answers)[0].ttl, 30u);
  EXPECT_TRUE((*answers)[1].address.is_v6());
  EXPECT_EQ((*answers)[1].ttl, 50u);

  auto labels = [](int count) {
    Bytes m = response_with(1, 0);
    for (int i = 0; i < count; ++i) m.insert(m.end(), {1, 'a'});
    m.push_back(0);
    m.insert(m.end(), {0, 1, 0, 1});
    return m;
  };
  EXPECT_TRUE(address_answers(labels(127)));
  EXPECT_EQ(address_answers(labels(128)).error(), DnsError::BadResponse);

  Bytes forward = response_with(1, 0);
  forward.insert(forward.end(), {0xC0, 20, 0, 1, 0, 1, 0, 0, 0, 0});
  EXPECT_FALSE(address_answers(forward)) << "pointer forward";
  Bytes self = response_with(1, 0);
  self.insert(self.end(), {0xC0, 12, 0, 1, 0, 1});
  EXPECT_FALSE(address_answers(self)) << "pointer to itself";
  Bytes many = response_with(17, 0);
  EXPECT_FALSE(address_answers(many)) << "17 questions";
  Bytes query_flag = r;
  query_flag[2] &= 0x7F;
  EXPECT_FALSE(address_answers(query_flag)) << "QR clear";
  Bytes cut = r;
  cut.pop_back();
  EXPECT_FALSE(address_answers(cut)) << "record data past the end";
  Bytes reserved = response_with(1, 0);
  reserved.insert(reserved.end(), {0x40, 0, 0, 1, 0, 1});
  EXPECT_FALSE(address_answers(reserved)) << "label type 0x40";
  EXPECT_FALSE(address_answers(Bytes(11, 0x80)));
}

}  // namespace
}  // namespace qc::dns
