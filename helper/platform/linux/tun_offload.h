#pragma once
// The offload header of a TUN device opened with IFF_VNET_HDR, and the work it
// asks of whoever reads the device: with checksum and TCP segmentation offload
// turned on (TUNSETOFFLOAD with TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6), one read
// returns a frame of up to 64 KiB: a 10-byte header (struct virtio_net_hdr,
// little-endian) and one IP packet that may stand for many TCP segments of
// `gso_size` payload bytes each, or whose transport checksum is left to the
// reader. split_device_frame cuts such a frame into the plain IP packets it
// stands for, with every length, IPv4 identification and checksum filled in,
// as a network card would have put them on the wire.
//
// What is accepted (anything else is refused whole and nothing is appended):
// - no segmentation (gso_type NONE): the packet as it stands; when the header
//   asks for a checksum (NEEDS_CSUM), the one's-complement sum from
//   csum_start to the end is stored at csum_start + csum_offset.
// - TCPV4 / TCPV6 (with or without the ECN bit): an IPv4 packet without
//   fragmentation, or an IPv6 packet whose next header is TCP (extension
//   headers are refused), with a whole TCP header. Each segment carries
//   gso_size payload bytes, the last one the rest; sequence numbers advance by
//   the payload before them, FIN and PSH stay only on the last segment and CWR
//   only on the first; IPv4 identifications count up from the frame's. The
//   header's checksum fields and hdr_len are not trusted: checksums are
//   computed anew and the header length is read from the packet.
// - UDP segmentation is never offered to the device and is refused.
//
// The other direction: packets written are whole, with their checksums done,
// and go with a header of zeros. Consecutive TCP segments of one connection
// (join_tcp_segments) go as one frame instead, as a network card's receive
// offload would have joined them: the kernel's TCP then takes them in one
// piece, and cuts them again itself only if it forwards them elsewhere.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "helper/platform/packet_flow.h"

namespace qv::helper::platform::linux_net {

inline constexpr size_t kOffloadHeaderBytes = 10;

// Packets stored one after another in one growing buffer. Views of packets
// are valid until the next append or clear.
class PacketStore {
 public:
  void clear() {
    used_ = 0;
    packets_.clear();
  }
  size_t count() const { return packets_.size(); }
  std::span<const uint8_t> packet(size_t index) const {
    return {bytes_.get() + packets_[index].offset, packets_[index].length};
  }
  // Room for a packet of `length` bytes at the end (not zeroed); valid until
  // the next append.
  std::span<uint8_t> append(size_t length);
  // Shortens the last packet to `length` bytes (a read that filled less than its room).
  void shorten_last(size_t length);
  // Drops the last packet.
  void drop_last();

 private:
  struct Place {
    size_t offset;
    size_t length;
  };
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  std::vector<Place> packets_;
};

// Appends the packets of one frame read from the device (offload header and
// packet) to `out`; false, with nothing appended, when the frame is refused.
bool split_device_frame(std::span<const uint8_t> frame, PacketStore& out);

// One frame to write for the first `count` packets of a batch: the offload
// header, then the first packet's headers (as patched here), then the payload
// of every joined packet in order. Joined are TCP segments (IPv4 without
// options or fragmentation, or IPv6 without extension headers) of one
// connection, each with data and no flag but ACK (PSH only on the last), whose
// headers agree in everything but lengths, identification and checksums,
// whose sequence numbers follow on, and whose payloads are all as long as the
// first's except a shorter last one; at most 64 KiB in all. The frame's TCP
// checksum field holds the pseudo header's sum over the whole length (the
// kernel's own way for a segment it may cut), and its header asks for the
// checksum (NEEDS_CSUM, TCPV4 / TCPV6, gso_size = the first's payload).
struct JoinedSegments {
  size_t count = 0;         // packets joined; below 2 nothing was joined
  size_t header_bytes = 0;  // IP and TCP headers in `headers`
  uint8_t offload[kOffloadHeaderBytes] = {};
  uint8_t headers[40 + 60] = {};
};
JoinedSegments join_tcp_segments(std::span<const PacketView> packets);

// A batch in the order that lets join_tcp_segments join the most: the packets
// of each TCP connection together, in their own order, where the connection's
// first packet was; the packets that belong to no connection (not TCP, or a
// fragment) keep their own order, together where the first of them was.
// Packets of different connections may pass each other, which nothing on the
// way to the kernel's TCP minds. `out` has room for every packet (at most 64).
void group_by_connection(std::span<const PacketView> packets, std::span<PacketView> out);

}  // namespace qv::helper::platform::linux_net
