// Wire codec: varints, TCP frames, UDP messages, fragmentation, reassembly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hysteria2/runtime_error.h"
#include "hysteria2/tcp_frames.h"
#include "hysteria2/udp_message.h"
#include "hysteria2/udp_reassembler.h"
#include "hysteria2/varint.h"

namespace qc::hysteria2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each character as one byte, with no terminator.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Test destinations are parsed from host text and port and assumed valid.
contract::Destination dest(std::string_view host, std::uint16_t port) {
  return contract::Destination::parse(host, port).value();
}

// The table covers each size boundary. The top two bits of the first byte select a 1-, 2-, 4- or
// 8-byte form, so 63 still fits one byte and 64 needs two. Each value must also decode back to
// itself with the same length.
TEST(Varint, EncodesShortestForm) {
  struct Case {
    std::uint64_t value;
    Bytes encoded;
  };
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3F}},
      {64, {0x40, 0x40}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {(1ULL << 30), {0xC0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {kVarintMax, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_TRUE(encode_varint(c.value, out)) << c.value;
    EXPECT_EQ(out, c.encoded) << c.value;
    auto decoded = decode_varint(out);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->value, c.value);
    EXPECT_EQ(decoded->length, out.size());
  }
  // Encoding appends to out, so the pre-seeded 0xAA proves a refused value leaves the buffer
  // untouched.
  Bytes out{0xAA};
  auto too_large = encode_varint(1ULL << 62, out);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), Hysteria2WireError::VarintTooLarge);
  EXPECT_EQ(out, Bytes{0xAA});
}

// A lone prefix byte announcing a longer form is incomplete rather than an error.
TEST(Varint, DecodesIncompleteAndLongForms) {
  EXPECT_FALSE(decode_varint(Bytes{}));
  EXPECT_FALSE(decode_varint(Bytes{0x40}));
  auto two = decode_varint(Bytes{0x40, 0x05});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->value, 5u);
  EXPECT_EQ(two->length, 2u);
  Bytes buffer{0x01, 0x80, 0x00};
  std::size_t cursor = 1;
  // At cursor 1, 0x80 announces four bytes but only two remain, so decoding fails and cursor stays
  // put. From cursor 0 the one-byte value 1 is read and cursor moves to 1.
  EXPECT_FALSE(decode_varint_at(buffer, cursor));
  EXPECT_EQ(cursor, 1u);
  cursor = 0;
  EXPECT_EQ(decode_varint_at(buffer, cursor), 1u);
  EXPECT_EQ(cursor, 1u);
}

// Expected layout: the two fixed bytes, length 12, the 12 address characters, then 0x00 for empty
// padding.
TEST(TcpRequest, EncodesAddressAndPadding) {
  auto request = encode_tcp_request(dest("10.0.0.1", 443), {});
  ASSERT_TRUE(request);
  Bytes expected{0x44, 0x01, 0x0C};
  for (char c : std::string("10.0.0.1:443")) expected.push_back(static_cast<std::uint8_t>(c));
  expected.push_back(0x00);
  EXPECT_EQ(*request, expected);

  auto v6 = encode_tcp_request(dest("::1", 443), Bytes{1, 2, 3});
  ASSERT_TRUE(v6);
  // An IPv6 host is bracketed in the address text; its 9-byte length is the single byte at index
  // 2.
  EXPECT_EQ(std::string(v6->begin() + 3, v6->begin() + 3 + 9), "[::1]:443");
  // The tail is padding length 3 followed by the three padding bytes.
  EXPECT_EQ(Bytes(v6->end() - 4, v6->end()), (Bytes{3, 1, 2, 3}));

  // 4097 bytes is one over kMaxPaddingBytes and is refused; 4096 is accepted.
  Bytes padding(4097, 0);
  auto refused = encode_tcp_request(dest("example.com", 80), padding);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Hysteria2WireError::PaddingTooLarge);
  padding.resize(4096);
  EXPECT_TRUE(encode_tcp_request(dest("example.com", 80), padding));
}

// outcome matches the variant index: 0 monostate (incomplete), 1 decoded frame, 2 wire error.
TEST(TcpResponse, DecodesInOrderOfChecks) {
  struct Case {
    const char* name;
    Bytes input;
    int outcome;  // 0 incomplete, 1 complete, 2 error
    Hysteria2WireError error = Hysteria2WireError::Truncated;
  };
  Bytes big_padding{0x00, 0x00, 0x50, 0x01};  // padding length 4097
  Bytes long_message{0x00, 0x80, 0x01, 0x00, 0x01};  // message length 65537
  Bytes bad_utf8{0x00, 0x01, 0xFF, 0x00};
  // The "message too long" case fails even though no message bytes are present, because a length
  // is judged before its bytes are awaited. "padding partial" declares 2 padding bytes but
  // supplies 1.
  const Case cases[] = {
      {"empty", {}, 0},
      {"bad status", {0x02}, 2, Hysteria2WireError::InvalidTcpStatus},
      {"status only", {0x00}, 0},
      {"success minimal", {0x00, 0x00, 0x00}, 1},
      {"message varint partial", {0x01, 0x40}, 0},
      {"message too long", long_message, 2, Hysteria2WireError::MessageTooLarge},
      {"message partial", {0x01, 0x03, 'a'}, 0},
      {"invalid utf8", bad_utf8, 2, Hysteria2WireError::InvalidUtf8},
      {"padding too long", big_padding, 2, Hysteria2WireError::MessageTooLarge},
      {"padding partial", {0x00, 0x00, 0x02, 0x01}, 0},
  };
  for (const auto& c : cases) {
    auto result = decode_tcp_response(c.input);
    EXPECT_EQ(static_cast<int>(result.index()), c.outcome) << c.name;
    if (c.outcome == 2) {
      EXPECT_EQ(std::get<2>(result), c.error) << c.name;
    }
  }
}

TEST(TcpResponse, SplitsFrameFromFollowingBytes) {
  // Status 1, message "no", one padding byte 0xEE, then "xy" left over as the start of the proxied
  // stream.
  Bytes input{0x01, 0x02, 'n', 'o', 0x01, 0xEE, 'x', 'y'};
  auto result = decode_tcp_response(input);
  ASSERT_EQ(result.index(), 1u);
  const auto& decoded = std::get<1>(result);
  EXPECT_EQ(decoded.response.status, 1);
  EXPECT_EQ(decoded.response.message, "no");
  EXPECT_EQ(Bytes(decoded.response.padding.begin(), decoded.response.padding.end()), Bytes{0xEE});
  EXPECT_EQ(Bytes(decoded.rest.begin(), decoded.rest.end()), bytes("xy"));

  // The largest valid response decodes.
  Bytes largest{0x00, 0x80, 0x01, 0x00, 0x00};
  largest.resize(largest.size() + 65536, 'm');
  largest.push_back(0x50);
  largest.push_back(0x00);
  largest.resize(largest.size() + 4096, 0);
  EXPECT_EQ(largest.size(), kMaxTcpResponseBytes);
  EXPECT_EQ(decode_tcp_response(largest).index(), 1u);
}

TEST(UdpMessage, RoundTripsAndRejectsMalformed) {
  Bytes payload = bytes("hello");
  // Fields in order: session id, packet id, fragment id 0, fragment count 1, address text,
  // payload.
  UdpMessage message{0x01020304, 0x0506, 0, 1, "1.2.3.4:53", payload};
  auto encoded = message.encode();
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->size(), message.encoded_size());
  // The header is four big-endian session-id bytes, two packet-id bytes, fragment id, fragment
  // count, then the one-byte address length 10.
  EXPECT_EQ(Bytes(encoded->begin(), encoded->begin() + 9), (Bytes{1, 2, 3, 4, 5, 6, 0, 1, 10}));
  auto decoded = decode_udp_message(*encoded);
  ASSERT_EQ(decoded.index(), 1u);
  const auto& view = std::get<1>(decoded);
  EXPECT_EQ(view.session_id, 0x01020304u);
  EXPECT_EQ(view.packet_id, 0x0506);
  EXPECT_EQ(view.address, "1.2.3.4:53");
  EXPECT_EQ(Bytes(view.payload.begin(), view.payload.end()), payload);

  struct Case {
    const char* name;
    Bytes input;
    int outcome;
    Hysteria2WireError error = Hysteria2WireError::Truncated;
  };
  // Seven bytes is one short of the fixed 8-byte header. A fragment id must be below the count,
  // and a count of zero is invalid. An empty address is rejected only after its length is fully
  // read.
  const Case cases[] = {
      {"seven bytes", {0, 0, 0, 0, 0, 0, 0}, 0},
      {"fragment id equals count", {0, 0, 0, 0, 0, 0, 1, 1}, 2, Hysteria2WireError::InvalidFragment},
      {"count zero", {0, 0, 0, 0, 0, 0, 0, 0}, 2, Hysteria2WireError::InvalidFragment},
      {"no address varint", {0, 0, 0, 0, 0, 0, 0, 1}, 0},
      {"address too long", {0, 0, 0, 0, 0, 0, 0, 1, 0x80, 0x01, 0x00, 0x01}, 2, Hysteria2WireError::MessageTooLarge},
      {"address partial", {0, 0, 0, 0, 0, 0, 0, 1, 3, 'a'}, 0},
      {"address invalid utf8", {0, 0, 0, 0, 0, 0, 0, 1, 1, 0xC0}, 2, Hysteria2WireError::InvalidUtf8},
      {"address empty", {0, 0, 0, 0, 0, 0, 0, 1, 0}, 2, Hysteria2WireError::InvalidAddress},
  };
  for (const auto& c : cases) {
    auto result = decode_udp_message(c.input);
    EXPECT_EQ(static_cast<int>(result.index()), c.outcome) << c.name;
    if (c.outcome == 2) {
      EXPECT_EQ(std::get<2>(result), c.error) << c.name;
    }
  }

  // encode applies the same fragment and address rules as the decoder.
  UdpMessage bad = message;
  bad.fragment_id = 1;
  EXPECT_EQ(bad.encode().error(), Hysteria2WireError::InvalidFragment);
  bad = message;
  bad.address = "";
  EXPECT_EQ(bad.encode().error(), Hysteria2WireError::InvalidAddress);
}

TEST(Fragmentation, SplitsByChunkSize) {
  Bytes payload(3000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  auto fragments = fragment_udp_payload(7, 9, dest("10.0.0.1", 53), payload, 1200);
  ASSERT_TRUE(fragments);
  ASSERT_EQ(fragments->size(), 3u);
  const std::size_t sizes[] = {1180, 1180, 640};
  Bytes joined;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& f = (*fragments)[i];
    EXPECT_EQ(f.payload.size(), sizes[i]);
    EXPECT_EQ(f.fragment_id, i);
    EXPECT_EQ(f.fragment_count, 3);
    EXPECT_EQ(f.packet_id, 9);
    EXPECT_LE(f.view().encode()->size(), 1200u);
    joined.insert(joined.end(), f.payload.begin(), f.payload.end());
  }
  EXPECT_EQ(joined, payload);

  // An empty payload still yields one fragment with count 1, so an empty datagram can be relayed.
  auto empty = fragment_udp_payload(1, 1, dest("10.0.0.1", 53), {}, 1200);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0].fragment_count, 1);
  EXPECT_TRUE((*empty)[0].payload.empty());

  // header 9 + address 11 = 20: no room for payload.
  EXPECT_EQ(fragment_udp_payload(1, 1, dest("10.0.0.1", 53), payload, 20).error(),
            Hysteria2WireError::DatagramTooSmall);
  // With 30 bytes per datagram each fragment carries 10 bytes, so 2550 bytes need exactly 255
  // fragments. One more byte would need 256 and is refused.
  Bytes exact(255 * 10);
  auto most = fragment_udp_payload(1, 1, dest("10.0.0.1", 53), exact, 30);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 255u);
  exact.push_back(0);
  EXPECT_EQ(fragment_udp_payload(1, 1, dest("10.0.0.1", 53), exact, 30).error(),
            Hysteria2WireError::TooManyFragments);
}

// Reassemblers here use a 10-second timeout, 256 pending assemblies and a 65536-byte packet limit
// unless a test overrides them.
class Reassembly : public ::testing::Test {
 protected:
  using Clock = UdpReassembler::Clock;
  UdpReassembler make(std::size_t assemblies = 256, std::size_t bytes = 65536) {
    return UdpReassembler::create(std::chrono::seconds(10), assemblies, bytes).value();
  }
  // Every message uses session id 1, so packets are told apart by packet id alone.
  static UdpMessage msg(std::uint16_t packet, std::uint8_t id, std::uint8_t count, const Bytes& payload,
                        std::string_view address = "1.1.1.1:53") {
    return UdpMessage{1, packet, id, count, address, payload};
  }
  Clock::time_point t0 = Clock::now();
};

// Each of the three limits is refused when zero.
TEST_F(Reassembly, RejectsZeroLimits) {
  EXPECT_EQ(UdpReassembler::create(Clock::duration::zero(), 1, 1).error(),
            Hysteria2WireError::InvalidReassemblyLimits);
  EXPECT_EQ(UdpReassembler::create(std::chrono::seconds(1), 0, 1).error(),
            Hysteria2WireError::InvalidReassemblyLimits);
  EXPECT_EQ(UdpReassembler::create(std::chrono::seconds(1), 1, 0).error(),
            Hysteria2WireError::InvalidReassemblyLimits);
}

// An accepted but unfinished fragment yields an empty optional. An identical duplicate is accepted
// silently. The finished payload is joined in fragment-id order, not arrival order, and the
// completed assembly is removed.
TEST_F(Reassembly, JoinsOutOfOrderAndIgnoresDuplicates) {
  auto r = make();
  Bytes a = bytes("first-"), b = bytes("second");
  auto one = r.ingest(msg(5, 1, 2, b), t0);
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one);
  auto dup = r.ingest(msg(5, 1, 2, b), t0);
  ASSERT_TRUE(dup);
  EXPECT_FALSE(*dup);
  auto done = r.ingest(msg(5, 0, 2, a), t0);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->payload, bytes("first-second"));
  EXPECT_EQ((*done)->packet_id, 5);
  EXPECT_EQ(r.size(), 0u);
}

// Each case sends fragment 0 of packet 1 and then a second fragment that disagrees on bytes,
// address or count. The conflict is an error and discards the whole assembly.
TEST_F(Reassembly, ConflictsDropTheAssembly) {
  struct Case {
    const char* name;
    UdpMessage second;
  };
  Bytes p = bytes("p"), q = bytes("q");
  const Case cases[] = {
      {"different bytes in same slot", msg(1, 0, 2, q)},
      {"different address", msg(1, 1, 2, p, "2.2.2.2:53")},
      {"different count", msg(1, 1, 3, p)},
  };
  for (const auto& c : cases) {
    auto r = make();
    ASSERT_TRUE(r.ingest(msg(1, 0, 2, p), t0));
    auto result = r.ingest(c.second, t0);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), Hysteria2WireError::FragmentConflict) << c.name;
    EXPECT_EQ(r.size(), 0u) << c.name;
  }
}

// Capacity 2: packet 3 evicts packet 1, the oldest by arrival time.
TEST_F(Reassembly, EvictsOldestAtCapacity) {
  auto r = make(2);
  Bytes p = bytes("x");
  ASSERT_TRUE(r.ingest(msg(1, 0, 2, p), t0));
  ASSERT_TRUE(r.ingest(msg(2, 0, 2, p), t0 + std::chrono::milliseconds(1)));
  ASSERT_TRUE(r.ingest(msg(3, 0, 2, p), t0 + std::chrono::milliseconds(2)));
  EXPECT_EQ(r.size(), 2u);
  // Packet 1 was evicted: its second fragment starts a new assembly.
  auto late = r.ingest(msg(1, 1, 2, p), t0 + std::chrono::milliseconds(3));
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  // Packet 2 (now oldest) went to make room; packet 3 is still there.
  auto three = r.ingest(msg(3, 1, 2, p), t0 + std::chrono::milliseconds(4));
  ASSERT_TRUE(three && *three);
}

// Packet 1 survives at exactly 10 s and is dropped 1 ns later. Packet 9 is single-fragment and
// completes at once, so only pending assemblies count toward size.
TEST_F(Reassembly, ExpiresStrictlyAfterTimeout) {
  auto r = make();
  Bytes p = bytes("x");
  ASSERT_TRUE(r.ingest(msg(1, 0, 2, p), t0));
  ASSERT_TRUE(r.ingest(msg(9, 0, 1, p), t0 + std::chrono::seconds(10)));
  EXPECT_EQ(r.size(), 1u);
  ASSERT_TRUE(r.ingest(msg(9, 0, 1, p), t0 + std::chrono::seconds(10) + std::chrono::nanoseconds(1)));
  EXPECT_EQ(r.size(), 0u);
  // A clock that runs backwards counts as age zero.
  ASSERT_TRUE(r.ingest(msg(2, 0, 2, p), t0 + std::chrono::seconds(20)));
  ASSERT_TRUE(r.ingest(msg(9, 0, 1, p), t0));
  EXPECT_EQ(r.size(), 1u);
}

// 32768 + 32769 = 65537 crosses the 65536-byte limit: the assembly is dropped and PacketTooLarge
// returned. A lone 65537-byte fragment is also refused, while 65536 completes.
TEST_F(Reassembly, EnforcesPacketLimit) {
  auto r = make();
  Bytes half(32768, 1), over(32769, 2);
  ASSERT_TRUE(r.ingest(msg(1, 0, 2, half), t0));
  auto crossed = r.ingest(msg(1, 1, 2, over), t0);
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error(), Hysteria2WireError::PacketTooLarge);
  EXPECT_EQ(r.size(), 0u);
  Bytes single(65537, 0);
  EXPECT_EQ(r.ingest(msg(2, 0, 1, single), t0).error(), Hysteria2WireError::PacketTooLarge);
  single.pop_back();
  auto fits = r.ingest(msg(2, 0, 1, single), t0);
  ASSERT_TRUE(fits && *fits);
  EXPECT_EQ(r.ingest(msg(3, 2, 2, half), t0).error(), Hysteria2WireError::InvalidFragment);
}

// Wire errors and runtime kinds share one numbering, and Kind values continue after the wire
// errors; the final loop casts indices past kWireErrorCount to Kind. Every text must be non-empty
// and must not end with a period.
TEST(Errors, TextsAndPositions) {
  EXPECT_EQ(Hysteria2RuntimeError(Hysteria2WireError::MessageTooLarge).text(), "message exceeds the configured limit");
  EXPECT_EQ(Hysteria2RuntimeError(Hysteria2WireError::FragmentConflict).position(), 16);
  using K = Hysteria2RuntimeError::Kind;
  struct Case {
    K kind;
    int position;
    const char* text;
  };
  const Case cases[] = {
      {K::InvalidConfiguration, 17, "Hysteria2 runtime configuration is invalid"},
      {K::SecureRandomnessUnavailable, 19, "secure randomness is unavailable"},
      {K::QuicConnectTimedOut, 25, "QUIC connection timed out"},
      {K::Http3SetupFailed, 27, "HTTP/3 setup failed"},
      {K::AuthenticationRejected, 30, "authentication was rejected"},
      {K::TcpResponseTooLarge, 35, "TCP response exceeds the safe limit"},
      {K::UdpNotSupported, 37, "server does not support UDP relay"},
      {K::ConnectionIdle, 42, "Hysteria2 connection became idle"},
  };
  for (const auto& c : cases) {
    Hysteria2RuntimeError error(c.kind);
    EXPECT_EQ(error.position(), c.position);
    EXPECT_EQ(error.text(), c.text);
    EXPECT_EQ(error.kind(), c.kind);
  }
  for (std::size_t i = 0; i < kRuntimeErrorCount; ++i) {
    auto error = i < kWireErrorCount ? Hysteria2RuntimeError(static_cast<Hysteria2WireError>(i))
                                     : Hysteria2RuntimeError(static_cast<K>(i));
    EXPECT_FALSE(error.text().empty()) << i;
    EXPECT_NE(error.text().back(), '.') << i;
  }
}

}  // namespace
}  // namespace qc::hysteria2
