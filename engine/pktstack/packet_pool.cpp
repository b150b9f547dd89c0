#include "pktstack/packet_pool.h"

#include <algorithm>
#include <vector>

namespace qc::pktstack {

namespace {
// Every packet gets room for a whole MTU-sized packet, so any recycled storage fits any packet.
constexpr size_t kStorageBytes = 1504;
constexpr size_t kPoolBound = 256;

std::vector<Packet>& pool() {
  thread_local std::vector<Packet> packets;
  return packets;
}
}  // namespace

Packet make_packet(std::span<const uint8_t> bytes) {
  auto& free = pool();
  Packet packet;
  if (!free.empty() && bytes.size() <= kStorageBytes) {
    packet = std::move(free.back());
    free.pop_back();
  } else {
    packet.reserve(std::max(bytes.size(), kStorageBytes));
  }
  packet.assign(bytes.begin(), bytes.end());
  return packet;
}

Packet packet_for_read(size_t size) {
  auto& free = pool();
  Packet packet;
  if (!free.empty() && size <= kStorageBytes) {
    packet = std::move(free.back());
    free.pop_back();
  } else {
    packet.reserve(std::max(size, kStorageBytes));
  }
  packet.resize(size);  // only bytes beyond the reused packet's last size are cleared
  return packet;
}

void recycle_packet(Packet&& packet) {
  auto& free = pool();
  if (free.size() >= kPoolBound || packet.capacity() < kStorageBytes) return;
  // The size stays: make_packet overwrites it, and packet_for_read need not
  // clear again what a full-sized packet held.
  free.push_back(std::move(packet));
}

}  // namespace qc::pktstack
