// Salamander: keystream against an independent BLAKE2b-256 (Python hashlib),
// round trips, fresh salts and the batched receive restoration.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sstream>
#include <vector>

#include "hysteria2/entropy.h"
#include "hysteria2/salamander.h"
#include "hysteria2/salamander_socket.h"

namespace qc::hysteria2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Renders each byte as two lowercase hex digits, high nibble first (0x5A becomes "5a"), so a
// digest can be compared with a fixed string.
std::string hex(std::span<const std::uint8_t> data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Wraps literal text in core::SecretString so each test can build keys in one call.
SalamanderKey key(std::string_view text) { return SalamanderKey(core::SecretString(text)); }

TEST(Salamander, KeystreamMatchesBlake2b256) {
  std::string_view text = "quorvelin-test";
  SalamanderSalt salt{1, 2, 3, 4, 5, 6, 7, 8};
  // The block is 32 bytes (64 hex digits), derived from the key bytes and the 8-byte salt.
  auto block = salamander_hash({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, salt);
  EXPECT_EQ(hex(block), "79d0971b83fb25ebd51a7365b6d5115e846d1afc3805942e241a96424aecc8ac");
}

TEST(Salamander, ObfuscationRoundTripsAndRepeatsDigest) {
  auto k = key("quorvelin-test");
  SalamanderSalt salt{1, 2, 3, 4, 5, 6, 7, 8};
  auto empty = k.obfuscate_with_salt({}, salt);
  EXPECT_EQ(empty, Bytes(salt.begin(), salt.end()));
  EXPECT_TRUE(k.deobfuscate(empty)->empty());
  EXPECT_EQ(k.deobfuscate(Bytes(7)).error(), Hysteria2WireError::Truncated);

  Bytes zeros(70, 0);
  auto masked = k.obfuscate_with_salt(zeros, salt);
  // 70 payload bytes plus the 8-byte salt give 78.
  ASSERT_EQ(masked.size(), 78u);
  // XOR with zeros exposes the keystream: byte 32 reuses digest byte 0.
  EXPECT_EQ(masked[8 + 32], masked[8]);
  // Index 69 of the payload equals index 5 because the 32-byte block is cycled: payload byte i is
  // masked with block byte i mod 32.
  EXPECT_EQ(masked[8 + 64 + 5], masked[8 + 5]);
  // The lengths sit on both sides of the 32-byte block boundary. Each payload[i] = i*7, truncated
  // to a byte, so the data is never constant.
  for (std::size_t length : {0u, 1u, 31u, 32u, 33u, 1500u}) {
    Bytes payload(length);
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(*k.deobfuscate(k.obfuscate_with_salt(payload, salt)), payload) << length;
  }
  auto first = k.obfuscate(zeros);
  auto second = k.obfuscate(zeros);
  ASSERT_TRUE(first && second);
  EXPECT_NE(Bytes(first->begin(), first->begin() + 8), Bytes(second->begin(), second->begin() + 8));
  std::ostringstream shown;
  shown << k;
  EXPECT_EQ(shown.str(), "SalamanderKey([REDACTED])");
}

// failing_entropy simulates an unavailable source. counting_entropy records each call and fills
// with 0x5A, so a test can tell whether a send touched entropy at all.
bool failing_entropy(std::span<std::uint8_t>) { return false; }
// Global because the entropy hook is a plain function pointer and cannot capture state.
int g_entropy_calls = 0;
bool counting_entropy(std::span<std::uint8_t> out) {
  ++g_entropy_calls;
  for (auto& b : out) b = 0x5A;
  return true;
}

TEST(SalamanderSocket, SendFailuresAndSalts) {
  boost::asio::io_context io;
  auto receiver = std::make_shared<boost::asio::ip::udp::socket>(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto inner = std::make_shared<boost::asio::ip::udp::socket>(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  SalamanderSocket socket(inner, key("k"));
  Bytes payload(100, 9);
  // The 50 in the third field marks this as a segmented send.
  Transmit segmented{receiver->local_endpoint(), payload, 50, std::nullopt, 0};
  g_entropy_calls = 0;
  set_entropy_source_for_testing(&counting_entropy);
  auto refused = socket.try_send(segmented);
  EXPECT_EQ(refused, std::errc::invalid_argument);
  EXPECT_EQ(refused.message(), "Salamander does not accept segmented sends");
  // The segmented send is refused before any salt is drawn, so the counter stays at zero.
  EXPECT_EQ(g_entropy_calls, 0);
  set_entropy_source_for_testing(&failing_entropy);
  Transmit plain{receiver->local_endpoint(), payload, std::nullopt, std::nullopt, 0};
  EXPECT_EQ(socket.try_send(plain).message(), "Salamander randomness unavailable");
  // nullptr restores the default source, which the real sends below need.
  set_entropy_source_for_testing(nullptr);

  // try_send returns an error code, so false means the datagram was sent.
  ASSERT_FALSE(socket.try_send(plain));
  ASSERT_FALSE(socket.try_send(plain));
  Bytes a(200), b(200);
  std::size_t na = receiver->receive(boost::asio::buffer(a));
  std::size_t nb = receiver->receive(boost::asio::buffer(b));
  // Each datagram is the 100-byte payload plus an 8-byte salt.
  ASSERT_EQ(na, 108u);
  ASSERT_EQ(nb, 108u);
  EXPECT_NE(Bytes(a.begin(), a.begin() + 8), Bytes(b.begin(), b.begin() + 8));
  // A separately built key from the same text recovers the payload.
  EXPECT_EQ(*key("k").deobfuscate({a.data(), na}), payload);
  EXPECT_EQ(socket.debug_string(), "SalamanderSocket { inner: UdpSocket, key: SalamanderKey([REDACTED]) }");
}

TEST(SalamanderSocket, RestoresBatches) {
  boost::asio::io_context io;
  // The inner socket is never opened, because restore_received works only on the given buffer.
  auto inner = std::make_shared<boost::asio::ip::udp::socket>(io);
  auto k = key("batch");
  SalamanderSocket socket(inner, key("batch"));
  Bytes buffer;
  std::vector<Bytes> originals;
  for (int i = 0; i < 3; ++i) {
    Bytes payload(1200, static_cast<std::uint8_t>(i + 1));
    // Only the first salt byte is set (to i) and the rest are zero, so each datagram has a
    // different salt.
    SalamanderSalt salt{static_cast<std::uint8_t>(i)};
    auto masked = k.obfuscate_with_salt(payload, salt);
    buffer.insert(buffer.end(), masked.begin(), masked.end());
    originals.push_back(payload);
  }
  Bytes with_tail = buffer;
  with_tail.insert(with_tail.end(), {1, 2, 3, 4, 5});

  // Three 1208-byte datagrams (8 salt plus 1200 payload) sit back to back at stride 1208, for a
  // length of 3624. Restoring strips each salt and packs the payloads at multiples of 1200, giving
  // a length of 3600 and a stride of 1200.
  ReceiveMeta meta{buffer.size(), 1208};
  socket.restore_received(buffer, meta);
  EXPECT_EQ(meta.len, 3600u);
  EXPECT_EQ(meta.stride, 1200u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Bytes(buffer.begin() + i * 1200, buffer.begin() + (i + 1) * 1200), originals[i]);
  }
  // The length is now 3629: three full strides plus a 5-byte remainder, which is shorter than a
  // salt and is dropped, so the length stays 3600.
  ReceiveMeta tail{with_tail.size(), 1208};
  socket.restore_received(with_tail, tail);
  EXPECT_EQ(tail.len, 3600u);
  EXPECT_EQ(tail.stride, 1200u);

  struct Case {
    std::size_t length;
    std::size_t stride;
    std::size_t capacity;
  };
  // The cases are a salt with no payload, a length below a salt, a zero length, a zero stride, and
  // a length above the capacity of 8. Each one leaves len 0 and stride 1.
  const Case degenerate[] = {{8, 8, 8}, {3, 3, 8}, {0, 5, 8}, {5, 0, 8}, {9, 9, 8}};
  for (const auto& c : degenerate) {
    Bytes b(c.capacity, 0);
    ReceiveMeta m{c.length, c.stride};
    socket.restore_received(b, m);
    EXPECT_EQ(m.len, 0u) << c.length;
    EXPECT_EQ(m.stride, 1u) << c.length;
  }
}

}  // namespace
}  // namespace qc::hysteria2
