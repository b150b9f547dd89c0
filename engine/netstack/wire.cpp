/*
 * Parses raw IPv4 and IPv6 packets into views over the caller's buffer and builds outgoing TCP
 * packets. parse_ip validates the IP header and yields the payload span, parse_tcp checks the TCP
 * checksum against the pseudo-header and then reads fixed fields and options, and parse_packet
 * chains the two, running TCP parsing only when the protocol is TCP. On the send side,
 * tcp_packet_len gives the size a caller must supply, and build_tcp_packet writes the headers,
 * options and payload, filling the checksum last. Views hold spans into the input, so the buffer
 * must outlive them.
 */
#include "netstack/wire.h"

#include <cstring>

#include "kit/big_endian.h"
#include "netstack/checksum.h"

namespace qc::netstack {

namespace {
using kit::load_be16;
using kit::load_be32;
using kit::store_be16;
using kit::store_be32;
}  // namespace

// Values outside the listed enumerators fall through to "unknown".
const char* to_string(ParseError e) {
  switch (e) {
    case ParseError::Truncated: return "packet truncated";
    case ParseError::BadVersion: return "unknown IP version";
    case ParseError::BadIpHeader: return "malformed IP header";
    case ParseError::BadIpChecksum: return "bad IPv4 header checksum";
    case ParseError::Fragment: return "IP fragment";
    case ParseError::UnsupportedProtocol: return "unsupported protocol";
    case ParseError::BadTcpHeader: return "malformed TCP header";
    case ParseError::BadTcpChecksum: return "bad TCP checksum";
    case ParseError::BadIcmp: return "malformed ICMP message";
  }
  return "unknown";
}

Expected<IpView, ParseError> parse_ip(std::span<const uint8_t> p) {
  if (p.empty()) return unexpected(ParseError::Truncated);
  const uint8_t version = p[0] >> 4;
  IpView v;
  if (version == 4) {
    if (p.size() < kIpv4HeaderLen) return unexpected(ParseError::Truncated);
    // The low nibble counts 32-bit words, so a first byte of 0x45 gives 20 bytes; 0x44 gives 16,
    // which the next check refuses.
    const size_t ihl = size_t(p[0] & 0x0f) * 4;
    const size_t total = load_be16(&p[2]);
    if (ihl < kIpv4HeaderLen || ihl > p.size() || total < ihl) return unexpected(ParseError::BadIpHeader);
    // Only a total beyond the buffer is refused; bytes after the total are dropped by the payload
    // subspan.
    if (total > p.size()) return unexpected(ParseError::Truncated);
    // The sum includes the stored checksum, so an intact header folds to zero.
    if (checksum_fold(checksum_add(0, p.data(), ihl)) != 0) return unexpected(ParseError::BadIpChecksum);
    const uint16_t frag = load_be16(&p[6]);
    // Refuses the more-fragments bit or any nonzero offset; the don't-fragment bit 0x4000 passes.
    if ((frag & 0x2000) || (frag & 0x1fff)) return unexpected(ParseError::Fragment);
    v.src = IpAddr::v4(&p[12]);
    v.dst = IpAddr::v4(&p[16]);
    v.protocol = p[9];
    v.payload = p.subspan(ihl, total - ihl);
    return v;
  }
  if (version == 6) {
    if (p.size() < kIpv6HeaderLen) return unexpected(ParseError::Truncated);
    const size_t len = load_be16(&p[4]);
    // The IPv6 length counts only the payload after the 40-byte fixed header; anything past it is
    // ignored.
    if (len + kIpv6HeaderLen > p.size()) return unexpected(ParseError::Truncated);
    v.src = IpAddr::v6(&p[8]);
    v.dst = IpAddr::v6(&p[24]);
    v.protocol = p[6];  // extension headers are not followed
    v.payload = p.subspan(kIpv6HeaderLen, len);
    return v;
  }
  return unexpected(ParseError::BadVersion);
}

Expected<TcpView, ParseError> parse_tcp(const IpView& ip) {
  const auto s = ip.payload;
  if (s.size() < kTcpHeaderLen) return unexpected(ParseError::BadTcpHeader);
  // The upper nibble is the data offset in words, so 0x50 means a 20-byte header with no options.
  const size_t off = size_t(s[12] >> 4) * 4;
  if (off < kTcpHeaderLen || off > s.size()) return unexpected(ParseError::BadTcpHeader);
  // The segment length fed to the pseudo-header is the whole IP payload, header included.
  uint64_t sum = pseudo_header_sum(ip.src, ip.dst, kProtoTcp, uint32_t(s.size()));
  if (checksum_fold(checksum_add(sum, s.data(), s.size())) != 0) return unexpected(ParseError::BadTcpChecksum);
  TcpView t;
  t.src_port = load_be16(&s[0]);
  t.dst_port = load_be16(&s[2]);
  t.seq = load_be32(&s[4]);
  t.ack = load_be32(&s[8]);
  t.flags = s[13] & 0x3f;
  t.window = load_be16(&s[14]);
  t.payload = s.subspan(off);
  // Options: malformed ones end option parsing but do not drop the segment.
  size_t i = kTcpHeaderLen;
  while (i < off) {
    const uint8_t kind = s[i];
    // Kind 0 ends the list and kind 1 is a one-byte pad; every other kind carries a length byte
    // that covers kind and length.
    if (kind == 0) break;
    if (kind == 1) { ++i; continue; }
    if (i + 1 >= off) break;
    const uint8_t len = s[i + 1];
    if (len < 2 || i + len > off) break;
    if (kind == 2 && len == 4) t.options.mss = load_be16(&s[i + 2]);
    else if (kind == 3 && len == 3) t.options.wscale = int8_t(s[i + 2] > 14 ? 14 : s[i + 2]);
    else if (kind == 4 && len == 2) t.options.sack_permitted = true;
    else if (kind == 5 && len >= 10 && (len - 2) % 8 == 0)
      for (size_t b = i + 2; b + 8 <= i + len && t.options.sack_count < t.options.sack.size(); b += 8)
        t.options.sack[t.options.sack_count++] = {load_be32(&s[b]), load_be32(&s[b + 4])};
    // Unrecognized kinds or wrong lengths are skipped by their length byte.
    i += len;
  }
  return t;
}

Expected<PacketView, ParseError> parse_packet(std::span<const uint8_t> packet) {
  auto ip = parse_ip(packet);
  if (!ip) return unexpected(ip.error());
  PacketView view{*ip, std::nullopt};
  // Other protocols return a view with no TCP part rather than an error.
  if (ip->protocol == kProtoTcp) {
    auto segment = parse_tcp(*ip);
    if (!segment) return unexpected(segment.error());
    view.tcp = *segment;
  }
  return view;
}

bool opens_connection(const PacketView& p) {
  using namespace tcp_flag;
  if (!p.tcp) return false;
  const TcpView& t = *p.tcp;
  // Exactly a bare SYN: ACK, RST and FIN must be clear, other bits are ignored, and port zero on
  // either side is refused.
  return (t.flags & (kSyn | kAck | kRst | kFin)) == kSyn && t.src_port != 0 && t.dst_port != 0;
}

size_t ip_header_len(IpFamily f) { return f == IpFamily::V4 ? kIpv4HeaderLen : kIpv6HeaderLen; }

size_t write_ip_header(uint8_t* out, const IpAddr& src, const IpAddr& dst, uint8_t protocol, size_t payload_len,
                       uint8_t ttl) {
  // The family follows the source address.
  if (src.is_v4()) {
    out[0] = 0x45;
    out[1] = 0;
    store_be16(&out[2], uint16_t(kIpv4HeaderLen + payload_len));
    store_be16(&out[4], 0);
    store_be16(&out[6], 0x4000);  // don't fragment
    out[8] = ttl;
    out[9] = protocol;
    store_be16(&out[10], 0);
    std::memcpy(&out[12], src.bytes.data(), 4);
    std::memcpy(&out[16], dst.bytes.data(), 4);
    // The checksum field was zeroed above before summing; the folded value is stored in memory
    // order as returned.
    const uint16_t c = checksum_fold(checksum_add(0, out, kIpv4HeaderLen));
    std::memcpy(&out[10], &c, 2);
    return kIpv4HeaderLen;
  }
  // Version 6 with zero traffic class and flow label; the ttl argument becomes the hop limit.
  store_be32(&out[0], 0x60000000u);
  store_be16(&out[4], uint16_t(payload_len));
  out[6] = protocol;
  out[7] = ttl;
  std::memcpy(&out[8], src.bytes.data(), 16);
  std::memcpy(&out[24], dst.bytes.data(), 16);
  return kIpv6HeaderLen;
}

namespace {
size_t tcp_options_len(const TcpHeaderOut& h) {
  // Each option is padded to a 4-byte multiple with leading no-ops; three SACK blocks take 4 + 24
  // = 28 bytes.
  return (h.mss ? 4 : 0) + (h.wscale >= 0 ? 4 : 0) + (h.sack_permitted ? 4 : 0) +
         (h.sack_count ? 4 + 8 * size_t(h.sack_count) : 0);
}
}  // namespace

size_t tcp_packet_len(IpFamily f, const TcpHeaderOut& h, size_t payload_len) {
  return ip_header_len(f) + kTcpHeaderLen + tcp_options_len(h) + payload_len;
}

size_t build_tcp_packet(std::span<uint8_t> out, const SocketAddr& src, const SocketAddr& dst, const TcpHeaderOut& h,
                        std::span<const uint8_t> p1, std::span<const uint8_t> p2) {
  const size_t opt = tcp_options_len(h);
  const size_t tcp_len = kTcpHeaderLen + opt + p1.size() + p2.size();
  uint8_t* o = out.data();
  const size_t iph = write_ip_header(o, src.ip, dst.ip, kProtoTcp, tcp_len, 64);
  uint8_t* t = o + iph;
  store_be16(&t[0], src.port);
  store_be16(&t[2], dst.port);
  store_be32(&t[4], h.seq);
  store_be32(&t[8], h.ack);
  // Header length in words: MSS, window scale and SACK-permitted give 20 + 12 = 32 bytes, stored
  // as 8 << 4.
  t[12] = uint8_t(((kTcpHeaderLen + opt) / 4) << 4);
  t[13] = h.flags;
  store_be16(&t[14], h.window);
  store_be16(&t[16], 0);
  store_be16(&t[18], 0);
  uint8_t* w = t + kTcpHeaderLen;
  if (h.mss) {
    w[0] = 2; w[1] = 4; store_be16(&w[2], h.mss);
    w += 4;
  }
  if (h.wscale >= 0) {
    w[0] = 1; w[1] = 3; w[2] = 3; w[3] = uint8_t(h.wscale);
    w += 4;
  }
  if (h.sack_permitted) {
    w[0] = 1; w[1] = 1; w[2] = 4; w[3] = 2;
    w += 4;
  }
  if (h.sack_count) {
    // Two no-ops, then kind 5 with length 2 + 8 per block, so the blocks stay word-aligned.
    w[0] = 1; w[1] = 1; w[2] = 5; w[3] = uint8_t(2 + 8 * h.sack_count);
    w += 4;
    for (uint8_t i = 0; i < h.sack_count; ++i) {
      store_be32(w, h.sack[i].first);
      store_be32(w + 4, h.sack[i].second);
      w += 8;
    }
  }
  if (!p1.empty()) std::memcpy(w, p1.data(), p1.size());
  // The two payload pieces land back to back; empty spans are skipped so no copy touches their
  // data pointers.
  if (!p2.empty()) std::memcpy(w + p1.size(), p2.data(), p2.size());
  // The TCP checksum field was zeroed before this sum, so the folded result can be written
  // straight into it.
  uint64_t sum = pseudo_header_sum(src.ip, dst.ip, kProtoTcp, uint32_t(tcp_len));
  sum = checksum_add(sum, t, tcp_len);
  const uint16_t c = checksum_fold(sum);
  std::memcpy(&t[16], &c, 2);
  // Matches tcp_packet_len for the same options and payload size.
  return iph + tcp_len;
}

}  // namespace qc::netstack
