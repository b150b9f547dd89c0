#include "helper/platform/linux/tun_offload.h"

#include <algorithm>
#include <cstring>

#include "kit/big_endian.h"
#include "netstack/checksum.h"

namespace qv::helper::platform::linux_net {
namespace {

using qc::kit::load_be16;
using qc::kit::load_be32;
using qc::kit::store_be16;
using qc::kit::store_be32;
using qc::netstack::checksum_add;
using qc::netstack::IpAddr;
using qc::netstack::pseudo_header_sum;

// struct virtio_net_hdr, as the device writes it (little-endian).
constexpr uint8_t kNeedsChecksum = 1;
constexpr uint8_t kGsoNone = 0;
constexpr uint8_t kGsoTcpV4 = 1;
constexpr uint8_t kGsoTcpV6 = 4;
constexpr uint8_t kGsoEcn = 0x80;

constexpr uint8_t kTcp = 6;
constexpr size_t kIpv6HeaderBytes = 40;
constexpr size_t kMaxPacketBytes = 65535;

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpCwr = 0x80;
constexpr size_t kMaxJoined = 64;

uint16_t load_le16(const uint8_t* bytes) { return uint16_t(bytes[0] | bytes[1] << 8); }
void store_le16(uint8_t* bytes, uint16_t value) {
  bytes[0] = uint8_t(value);
  bytes[1] = uint8_t(value >> 8);
}

// Stores the checksum for a running sum from checksum_add. A result of 0 is
// sent as 0xffff, its equal, since 0 means "no checksum" to UDP over IPv4.
void store_sum(uint8_t* field, uint64_t sum) {
  uint16_t checksum = qc::netstack::checksum_fold(sum);
  if (checksum == 0) checksum = 0xffff;
  std::memcpy(field, &checksum, 2);
}

// The running sum of the TCP pseudo header of `packet` (IPv4 or IPv6, by
// `ipv6`) for a TCP segment of `tcp_length` bytes.
uint64_t tcp_pseudo_sum(const uint8_t* packet, bool ipv6, size_t tcp_length) {
  if (ipv6) return pseudo_header_sum(IpAddr::v6(packet + 8), IpAddr::v6(packet + 24), kTcp, uint32_t(tcp_length));
  return pseudo_header_sum(IpAddr::v4(packet + 12), IpAddr::v4(packet + 16), kTcp, uint32_t(tcp_length));
}

// What one TCP packet of a segmentation frame looks like: where its headers
// are and how long they are.
struct TcpShape {
  bool ipv6;
  size_t ip_bytes;      // IP header
  size_t header_bytes;  // IP and TCP headers
};

bool tcp_shape(std::span<const uint8_t> packet, uint8_t gso, TcpShape* shape) {
  if (packet.empty()) return false;
  const unsigned version = packet[0] >> 4;
  if (version == 4) {
    if (gso != kGsoTcpV4 || packet.size() < 20) return false;
    const size_t ip_bytes = size_t(packet[0] & 0x0f) * 4;
    if (ip_bytes < 20 || packet[9] != kTcp) return false;
    // More fragments, or an offset: a piece of a larger datagram.
    if ((load_be16(&packet[6]) & 0x3fff) != 0) return false;
    *shape = {false, ip_bytes, 0};
  } else if (version == 6) {
    // Extension headers between IPv6 and TCP are not walked.
    if (gso != kGsoTcpV6 || packet.size() < kIpv6HeaderBytes || packet[6] != kTcp) return false;
    *shape = {true, kIpv6HeaderBytes, 0};
  } else {
    return false;
  }
  if (packet.size() < shape->ip_bytes + 20) return false;
  const size_t tcp_bytes = size_t(packet[shape->ip_bytes + 12] >> 4) * 4;
  if (tcp_bytes < 20 || packet.size() < shape->ip_bytes + tcp_bytes) return false;
  shape->header_bytes = shape->ip_bytes + tcp_bytes;
  return true;
}

// Fills in the lengths and checksums of one TCP packet in place, whose
// payload sum is `payload_sum` (checksum_add over the payload alone).
void finish_tcp_packet(uint8_t* packet, size_t length, const TcpShape& shape, uint64_t payload_sum) {
  uint8_t* tcp = packet + shape.ip_bytes;
  const size_t tcp_length = length - shape.ip_bytes;
  if (shape.ipv6) {
    store_be16(packet + 4, uint16_t(length - kIpv6HeaderBytes));
  } else {
    store_be16(packet + 2, uint16_t(length));
    packet[10] = packet[11] = 0;
    store_sum(packet + 10, checksum_add(0, packet, shape.ip_bytes));
  }
  tcp[16] = tcp[17] = 0;
  const size_t tcp_header = shape.header_bytes - shape.ip_bytes;
  const uint64_t sum = checksum_add(tcp_pseudo_sum(packet, shape.ipv6, tcp_length), tcp, tcp_header) + payload_sum;
  store_sum(tcp + 16, sum);
}

bool split_tcp(std::span<const uint8_t> packet, uint8_t gso, size_t segment_bytes, PacketStore& out) {
  TcpShape shape{};
  if (!tcp_shape(packet, gso, &shape)) return false;
  if (segment_bytes == 0) return false;
  const size_t payload = packet.size() - shape.header_bytes;
  const size_t segments = payload == 0 ? 1 : (payload + segment_bytes - 1) / segment_bytes;
  const uint8_t* headers = packet.data();
  const uint32_t first_sequence = load_be32(headers + shape.ip_bytes + 4);
  const uint16_t first_id = shape.ipv6 ? 0 : load_be16(headers + 4);
  const uint8_t flags = headers[shape.ip_bytes + 13];
  for (size_t i = 0; i < segments; ++i) {
    const size_t offset = i * segment_bytes;
    const size_t length = std::min(segment_bytes, payload - offset);
    std::span<uint8_t> segment = out.append(shape.header_bytes + length);
    uint8_t* bytes = segment.data();
    std::memcpy(bytes, headers, shape.header_bytes);
    std::memcpy(bytes + shape.header_bytes, headers + shape.header_bytes + offset, length);
    uint8_t* tcp = bytes + shape.ip_bytes;
    store_be32(tcp + 4, first_sequence + uint32_t(offset));
    uint8_t segment_flags = flags;
    if (i + 1 < segments) segment_flags &= uint8_t(~(kTcpFin | kTcpPsh));
    if (i > 0) segment_flags &= uint8_t(~kTcpCwr);
    tcp[13] = segment_flags;
    if (!shape.ipv6) store_be16(bytes + 4, uint16_t(first_id + i));
    finish_tcp_packet(bytes, segment.size(), shape, checksum_add(0, bytes + shape.header_bytes, length));
  }
  return true;
}

// Where a packet that may be joined keeps its parts; false when it may not
// be joined at all.
struct Segment {
  size_t ip_bytes;
  size_t header_bytes;
  size_t payload;
  uint32_t sequence;
  uint8_t flags;
};

bool joinable_segment(std::span<const uint8_t> p, Segment* out) {
  if (p.size() < 20) return false;
  size_t ip_bytes;
  if ((p[0] >> 4) == 4) {
    // No options, whole (total length as sent), not a fragment, TCP.
    if (p[0] != 0x45 || load_be16(&p[2]) != p.size() || (load_be16(&p[6]) & 0x3fff) != 0 || p[9] != kTcp) {
      return false;
    }
    ip_bytes = 20;
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < kIpv6HeaderBytes || p[6] != kTcp || size_t(load_be16(&p[4])) + kIpv6HeaderBytes != p.size()) {
      return false;
    }
    ip_bytes = kIpv6HeaderBytes;
  } else {
    return false;
  }
  if (p.size() < ip_bytes + 20) return false;
  const size_t tcp_bytes = size_t(p[ip_bytes + 12] >> 4) * 4;
  const uint8_t flags = p[ip_bytes + 13];
  if (tcp_bytes < 20 || p.size() <= ip_bytes + tcp_bytes) return false;  // data is needed
  if ((flags & ~kTcpPsh) != kTcpAck) return false;
  *out = {ip_bytes, ip_bytes + tcp_bytes, p.size() - ip_bytes - tcp_bytes, load_be32(&p[ip_bytes + 4]), flags};
  return true;
}

// Whether `b` belongs to the same connection as `a` with headers that agree
// in everything a joined frame keeps once.
bool same_headers(std::span<const uint8_t> a, std::span<const uint8_t> b, const Segment& shape) {
  const uint8_t* x = a.data();
  const uint8_t* y = b.data();
  if (shape.ip_bytes == 20) {
    // Version, TOS; flags and fragment, TTL, protocol; addresses.
    if (std::memcmp(x, y, 2) != 0 || std::memcmp(x + 6, y + 6, 4) != 0 || std::memcmp(x + 12, y + 12, 8) != 0) {
      return false;
    }
  } else if (std::memcmp(x, y, 4) != 0 || std::memcmp(x + 6, y + 6, 34) != 0) {
    return false;  // version, class and flow label; next header, hops, addresses
  }
  const uint8_t* tx = x + shape.ip_bytes;
  const uint8_t* ty = y + shape.ip_bytes;
  // Ports; acknowledgement, data offset; window, urgent pointer; options.
  return std::memcmp(tx, ty, 4) == 0 && std::memcmp(tx + 8, ty + 8, 5) == 0 && std::memcmp(tx + 14, ty + 14, 2) == 0 &&
         std::memcmp(tx + 18, ty + 18, shape.header_bytes - shape.ip_bytes - 18) == 0;
}

// What tells one TCP connection from another: version, addresses and ports.
// Empty (length 0) for a packet of no connection.
struct ConnectionKey {
  uint8_t bytes[1 + 32 + 4];
  uint8_t length = 0;
  bool operator==(const ConnectionKey& other) const {
    return length == other.length && std::memcmp(bytes, other.bytes, length) == 0;
  }
};

ConnectionKey connection_of(std::span<const uint8_t> p) {
  ConnectionKey key;
  if (p.size() < 20) return key;
  size_t ip_bytes, addresses, address_bytes;
  if ((p[0] >> 4) == 4) {
    ip_bytes = size_t(p[0] & 0x0f) * 4;
    // Only a whole datagram has its ports where they are looked for.
    if (p[9] != kTcp || ip_bytes < 20 || (load_be16(&p[6]) & 0x3fff) != 0) return key;
    addresses = 12;
    address_bytes = 8;
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < kIpv6HeaderBytes || p[6] != kTcp) return key;
    ip_bytes = kIpv6HeaderBytes;
    addresses = 8;
    address_bytes = 32;
  } else {
    return key;
  }
  if (p.size() < ip_bytes + 4) return key;
  key.bytes[0] = p[0] >> 4;
  std::memcpy(key.bytes + 1, &p[addresses], address_bytes);
  std::memcpy(key.bytes + 1 + address_bytes, &p[ip_bytes], 4);
  key.length = uint8_t(1 + address_bytes + 4);
  return key;
}

}  // namespace

void group_by_connection(std::span<const PacketView> packets, std::span<PacketView> out) {
  const size_t count = std::min({packets.size(), out.size(), kMaxJoined});
  // Each packet's group: the connections in the order they first appear.
  ConnectionKey keys[kMaxJoined];
  uint8_t group_of[kMaxJoined];
  size_t members[kMaxJoined] = {};
  size_t groups = 0;
  for (size_t i = 0; i < count; ++i) {
    const ConnectionKey key = connection_of(packets[i].bytes);
    size_t group = 0;
    while (group < groups && !(keys[group] == key)) ++group;
    if (group == groups) keys[groups++] = key;
    group_of[i] = uint8_t(group);
    ++members[group];
  }
  // Where each group starts, then every packet to the next place of its group.
  size_t next[kMaxJoined];
  for (size_t group = 0, start = 0; group < groups; ++group) {
    next[group] = start;
    start += members[group];
  }
  for (size_t i = 0; i < count; ++i) out[next[group_of[i]]++] = packets[i];
}

JoinedSegments join_tcp_segments(std::span<const PacketView> packets) {
  JoinedSegments joined;
  joined.count = packets.empty() ? 0 : 1;
  Segment first{};
  if (packets.size() < 2 || !joinable_segment(packets[0].bytes, &first) || (first.flags & kTcpPsh)) return joined;
  const size_t segment_bytes = first.payload;
  size_t total = packets[0].bytes.size();
  uint32_t next_sequence = first.sequence + uint32_t(first.payload);
  size_t count = 1;
  bool last_psh = false;
  while (count < packets.size() && count < kMaxJoined) {
    const std::span<const uint8_t> p = packets[count].bytes;
    Segment next{};
    if (!joinable_segment(p, &next) || next.header_bytes != first.header_bytes || next.sequence != next_sequence ||
        next.payload > segment_bytes || total + next.payload > kMaxPacketBytes || !same_headers(packets[0].bytes, p, first)) {
      break;
    }
    total += next.payload;
    next_sequence += uint32_t(next.payload);
    ++count;
    last_psh = next.flags & kTcpPsh;
    if (next.payload < segment_bytes || last_psh) break;  // only the last may be short or pushed
  }
  if (count < 2) return joined;
  joined.count = count;
  joined.header_bytes = first.header_bytes;
  uint8_t* h = joined.headers;
  std::memcpy(h, packets[0].bytes.data(), first.header_bytes);
  uint8_t* tcp = h + first.ip_bytes;
  if (last_psh) tcp[13] |= kTcpPsh;
  const size_t tcp_length = total - first.ip_bytes;
  if (first.ip_bytes == 20) {
    store_be16(h + 2, uint16_t(total));
    h[10] = h[11] = 0;
    store_sum(h + 10, checksum_add(0, h, 20));
  } else {
    store_be16(h + 4, uint16_t(total - kIpv6HeaderBytes));
  }
  // The pseudo header's sum itself, not its complement: the rest is the kernel's to add.
  const uint16_t seed = uint16_t(~qc::netstack::checksum_fold(tcp_pseudo_sum(h, first.ip_bytes != 20, tcp_length)));
  std::memcpy(tcp + 16, &seed, 2);
  uint8_t* o = joined.offload;
  o[0] = kNeedsChecksum;
  o[1] = first.ip_bytes == 20 ? kGsoTcpV4 : kGsoTcpV6;
  store_le16(o + 2, uint16_t(first.header_bytes));
  store_le16(o + 4, uint16_t(segment_bytes));
  store_le16(o + 6, uint16_t(first.ip_bytes));
  store_le16(o + 8, 16);
  return joined;
}

std::span<uint8_t> PacketStore::append(size_t length) {
  if (capacity_ - used_ < length) {
    const size_t capacity = std::max(used_ + length, capacity_ * 2);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[capacity]);
    if (used_ > 0) std::memcpy(bytes.get(), bytes_.get(), used_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }
  packets_.push_back({used_, length});
  used_ += length;
  return {bytes_.get() + packets_.back().offset, length};
}

void PacketStore::shorten_last(size_t length) {
  Place& last = packets_.back();
  if (length >= last.length) return;
  used_ -= last.length - length;
  last.length = length;
}

void PacketStore::drop_last() {
  used_ -= packets_.back().length;
  packets_.pop_back();
}

bool split_device_frame(std::span<const uint8_t> frame, PacketStore& out) {
  if (frame.size() <= kOffloadHeaderBytes) return false;
  const uint8_t* header = frame.data();
  const std::span<const uint8_t> packet = frame.subspan(kOffloadHeaderBytes);
  if (packet.size() > kMaxPacketBytes) return false;
  const uint8_t gso = uint8_t(header[1] & ~kGsoEcn);
  if (gso == kGsoTcpV4 || gso == kGsoTcpV6) return split_tcp(packet, gso, load_le16(header + 4), out);
  if (gso != kGsoNone) return false;
  if (!(header[0] & kNeedsChecksum)) {
    std::span<uint8_t> copy = out.append(packet.size());
    std::memcpy(copy.data(), packet.data(), packet.size());
    return true;
  }
  // The field holds the pseudo-header's sum; the sum runs over it and the rest.
  const size_t start = load_le16(header + 6);
  const size_t field = start + load_le16(header + 8);
  if (start >= packet.size() || field + 2 > packet.size() || field < start) return false;
  std::span<uint8_t> copy = out.append(packet.size());
  std::memcpy(copy.data(), packet.data(), packet.size());
  store_sum(copy.data() + field, checksum_add(0, copy.data() + start, copy.size() - start));
  return true;
}

}  // namespace qv::helper::platform::linux_net
