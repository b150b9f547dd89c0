// Feeds arbitrary frames, as the device could hand them over, to the cutting
// of offload frames and checks what comes out: an accepted segmentation frame
// gives packets of at most 64 KiB whose headers hold their own lengths and
// whose TCP checksums are right; a refused frame adds nothing. The packets cut
// are then offered for joining again: a joined frame, cut once more, gives as
// many packets as were joined. The input cut into packets is also grouped
// by connection, which must give back every packet once.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "helper/platform/linux/tun_offload.h"

namespace {

uint32_t word_sum(const uint8_t* p, std::size_t n, uint32_t sum) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

// A TCP packet made by cutting: its lengths and its checksum agree with it.
void check_tcp_packet(std::span<const uint8_t> p) {
  if (p.size() > 65535) std::abort();
  const bool ipv6 = (p[0] >> 4) == 6;
  const std::size_t ip_bytes = ipv6 ? 40 : std::size_t(p[0] & 0x0f) * 4;
  uint32_t sum;
  if (ipv6) {
    if (std::size_t(p[4] << 8 | p[5]) + 40 != p.size()) std::abort();
    sum = word_sum(&p[8], 32, 0);
  } else {
    if (std::size_t(p[2] << 8 | p[3]) != p.size()) std::abort();
    if (fold(word_sum(p.data(), ip_bytes, 0)) != 0xffff) std::abort();
    sum = word_sum(&p[12], 8, 0);
  }
  sum += 6 + uint32_t(p.size() - ip_bytes);
  if (fold(word_sum(&p[ip_bytes], p.size() - ip_bytes, sum)) != 0xffff) std::abort();
}

// Pieces of the input (each as long as its first byte says) as packets of a
// batch: grouped by connection, every one comes out once.
void check_grouping(const uint8_t* data, std::size_t size) {
  using qv::helper::platform::PacketProtocol;
  using qv::helper::platform::PacketView;
  std::vector<PacketView> packets;
  for (std::size_t at = 0; at < size && packets.size() < 64;) {
    const std::size_t length = std::min(size - at, 1 + std::size_t(data[at]) * 2);
    packets.push_back({{data + at, length}, PacketProtocol::ipv4});
    at += length;
  }
  std::vector<PacketView> grouped(packets.size());
  qv::helper::platform::linux_net::group_by_connection(packets, grouped);
  std::vector<const uint8_t*> in, out;
  for (const PacketView& p : packets) in.push_back(p.bytes.data());
  for (const PacketView& p : grouped) out.push_back(p.bytes.data());
  std::sort(in.begin(), in.end());
  std::sort(out.begin(), out.end());
  if (in != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  check_grouping(data, size);
  using qv::helper::platform::linux_net::PacketStore;
  using qv::helper::platform::linux_net::split_device_frame;
  PacketStore store;
  store.append(1)[0] = 0x5a;  // what is there already stays
  const std::span<const uint8_t> frame(data, size);
  const bool accepted = split_device_frame(frame, store);
  if (store.packet(0)[0] != 0x5a) std::abort();
  if (!accepted) {
    if (store.count() != 1) std::abort();
    return 0;
  }
  if (store.count() < 2) std::abort();
  const uint8_t gso = uint8_t(data[1] & 0x7f);
  std::size_t payload = 0;
  for (std::size_t i = 1; i < store.count(); ++i) {
    const std::span<const uint8_t> packet = store.packet(i);
    if (gso != 0) {
      check_tcp_packet(packet);
    } else if (packet.size() != size - 10) {
      std::abort();  // a single packet keeps its length
    }
    payload += packet.size();
  }
  // Cutting adds headers, never more than one per segment of the frame.
  if (gso != 0 && payload < size - 10) std::abort();

  using qv::helper::platform::PacketProtocol;
  using qv::helper::platform::PacketView;
  std::vector<PacketView> views;
  for (std::size_t i = 1; i < store.count(); ++i) views.push_back({store.packet(i), PacketProtocol::ipv4});
  const auto joined = qv::helper::platform::linux_net::join_tcp_segments(views);
  if (joined.count > views.size() || joined.count > 64) std::abort();
  if (joined.count < 2) return 0;
  std::vector<uint8_t> again(joined.offload, joined.offload + 10);
  again.insert(again.end(), joined.headers, joined.headers + joined.header_bytes);
  for (std::size_t i = 0; i < joined.count; ++i) {
    const auto bytes = views[i].bytes.subspan(joined.header_bytes);
    again.insert(again.end(), bytes.begin(), bytes.end());
  }
  PacketStore cut;
  if (!split_device_frame(again, cut) || cut.count() != joined.count) std::abort();
  for (std::size_t i = 0; i < cut.count(); ++i) {
    if (cut.packet(i).size() != views[i].bytes.size()) std::abort();
    check_tcp_packet(cut.packet(i));
  }
  return 0;
}
