#pragma once
// Parsing and building raw IPv4/IPv6 packets carrying TCP, ICMP and ICMPv6.
// Lengths come from the IP header; bytes after it are ignored.

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "kit/expected.h"
#include "netstack/address.h"

namespace qc::netstack {

enum class ParseError : uint8_t {
  Truncated,
  BadVersion,
  BadIpHeader,
  BadIpChecksum,
  Fragment,
  UnsupportedProtocol,
  BadTcpHeader,
  BadTcpChecksum,
  BadIcmp,
};
const char* to_string(ParseError e);

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoIcmpV6 = 58;

constexpr size_t kIpv4HeaderLen = 20;
constexpr size_t kIpv6HeaderLen = 40;
constexpr size_t kTcpHeaderLen = 20;

struct IpView {
  IpAddr src;
  IpAddr dst;
  uint8_t protocol = 0;
  std::span<const uint8_t> payload;  // bytes after the IP header up to the length the header gives
};

// Validates the IP header (IPv4 header checksum included). IPv4 fragments are refused:
// the stack does not reassemble.
Expected<IpView, ParseError> parse_ip(std::span<const uint8_t> packet);

namespace tcp_flag {
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20;
}

struct TcpOptions {
  uint16_t mss = 0;      // 0: absent
  int8_t wscale = -1;    // -1: absent
  bool sack_permitted = false;
  uint8_t sack_count = 0;  // SACK blocks received (the stack does not act on them)
  std::array<std::pair<uint32_t, uint32_t>, 4> sack{};
};

struct TcpView {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  TcpOptions options;
  std::span<const uint8_t> payload;
  bool has(uint8_t f) const { return (flags & f) != 0; }
};

// Parses the TCP header of `ip` and verifies its checksum.
Expected<TcpView, ParseError> parse_tcp(const IpView& ip);

// One inbound packet, read once: the IP header checked and, for TCP, the header and
// the checksum too. Admission, the packet stack and the TCP stack all take the packet
// for what this view says it is.
struct PacketView {
  IpView ip;
  std::optional<TcpView> tcp;  // set exactly when ip.protocol is TCP
  FourTuple tuple() const { return {{ip.src, tcp->src_port}, {ip.dst, tcp->dst_port}}; }
};
Expected<PacketView, ParseError> parse_packet(std::span<const uint8_t> packet);

// A segment that asks for a new connection when none matches its 4-tuple: SYN
// without ACK, RST or FIN, both ports non-zero. The stack opens one for it when
// both addresses are unicast and the table has room.
bool opens_connection(const PacketView& packet);

// Fields of one outgoing TCP segment.
struct TcpHeaderOut {
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint16_t mss = 0;     // written as an option when non-zero (SYN only)
  int8_t wscale = -1;   // written as an option when >= 0 (SYN only)
  bool sack_permitted = false;  // SYN only
  uint8_t sack_count = 0;       // SACK blocks (RFC 2018) to write, at most 3
  std::array<std::pair<uint32_t, uint32_t>, 3> sack{};
};

size_t ip_header_len(IpFamily f);
// Writes the IP header for `payload_len` bytes of payload; returns its length.
size_t write_ip_header(uint8_t* out, const IpAddr& src, const IpAddr& dst, uint8_t protocol, size_t payload_len,
                       uint8_t ttl);
// Writes a whole IP+TCP packet; the payload may be given in two pieces (a ring's halves).
// `out` must hold the whole packet. Returns the packet length.
size_t build_tcp_packet(std::span<uint8_t> out, const SocketAddr& src, const SocketAddr& dst, const TcpHeaderOut& h,
                        std::span<const uint8_t> p1 = {}, std::span<const uint8_t> p2 = {});
size_t tcp_packet_len(IpFamily f, const TcpHeaderOut& h, size_t payload_len);

}  // namespace qc::netstack
