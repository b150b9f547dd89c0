/*
 * Rebuilds whole UDP packets from fragments while bounding pending assemblies, packet size and
 * age. Each ingest first drops stale assemblies, passes one-fragment messages straight through,
 * and otherwise stores the fragment in the assembly keyed by session and packet id. A conflicting
 * or oversized fragment discards its whole assembly. The last missing fragment yields the joined
 * packet and removes the assembly.
 */
#include "hysteria2/udp_reassembler.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

namespace qc::hysteria2 {

std::size_t UdpReassembler::KeyHash::operator()(const Key& key) const noexcept {
  // A keyed mix (splitmix64 finaliser) so peers cannot aim ids at one bucket.
  std::uint64_t x = seed ^ ((std::uint64_t{key.session_id} << 16) | key.packet_id);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<std::size_t>(x);
}

UdpReassembler::UdpReassembler(Clock::duration timeout, std::size_t max_assemblies, std::size_t max_packet_bytes,
                               std::uint64_t seed)
    : timeout_(timeout),
      max_assemblies_(max_assemblies),
      max_packet_bytes_(max_packet_bytes),
      assemblies_(0, KeyHash{seed}) {}

Expected<UdpReassembler, Hysteria2WireError> UdpReassembler::create(Clock::duration timeout,
                                                                    std::size_t max_assemblies,
                                                                    std::size_t max_packet_bytes) {
  // A zero fragment count is caught later by ingest, since every fragment id is at least zero.
  if (timeout <= Clock::duration::zero() || max_assemblies == 0 || max_packet_bytes == 0) {
    return unexpected(Hysteria2WireError::InvalidReassemblyLimits);
  }
  std::random_device device;
  // Two device draws are combined so the hash seed differs per instance.
  std::uint64_t seed = (std::uint64_t{device()} << 32) ^ device();
  return UdpReassembler(timeout, max_assemblies, max_packet_bytes, seed);
}

void UdpReassembler::expire(Clock::time_point now) {
  std::erase_if(assemblies_, [&](const auto& entry) {
    // Clamped at zero if now precedes created. Example: created at 5 s with a 2 s timeout: now at
    // 7.5 s gives age 2.5 s and drops it; exactly 7 s keeps it.
    auto age = now > entry.second.created ? now - entry.second.created : Clock::duration::zero();
    return age > timeout_;
  });
}

void UdpReassembler::evict_oldest() {
  // Linear scan over all assemblies; ties keep whichever the map yields first.
  auto oldest = std::min_element(assemblies_.begin(), assemblies_.end(), [](const auto& a, const auto& b) {
    return a.second.created < b.second.created;
  });
  if (oldest != assemblies_.end()) assemblies_.erase(oldest);
}

Expected<std::optional<ReassembledUdpPacket>, Hysteria2WireError> UdpReassembler::ingest(
    const UdpMessage& message, Clock::time_point now) {
  // Also rejects fragment_count 0, since no id is below it.
  if (message.fragment_id >= message.fragment_count) return unexpected(Hysteria2WireError::InvalidFragment);
  expire(now);

  // Single fragments never touch the map, so they neither count against max_assemblies_ nor evict
  // anything.
  if (message.fragment_count == 1) {
    if (message.payload.size() > max_packet_bytes_) return unexpected(Hysteria2WireError::PacketTooLarge);
    return std::optional<ReassembledUdpPacket>(ReassembledUdpPacket{
        std::string(message.address), std::vector<std::uint8_t>(message.payload.begin(), message.payload.end()),
        message.session_id, message.packet_id});
  }

  Key key{message.session_id, message.packet_id};
  auto found = assemblies_.find(key);
  if (found == assemblies_.end()) {
    // Evicting before inserting keeps the map at or below max_assemblies_.
    if (assemblies_.size() >= max_assemblies_) evict_oldest();
    Assembly assembly;
    assembly.address.assign(message.address);
    assembly.fragments.resize(message.fragment_count);
    assembly.created = now;
    found = assemblies_.emplace(key, std::move(assembly)).first;
  }
  Assembly& assembly = found->second;
  // Every fragment of one packet must agree on address and fragment count.
  if (assembly.address != message.address || assembly.fragments.size() != message.fragment_count) {
    assemblies_.erase(found);
    return unexpected(Hysteria2WireError::FragmentConflict);
  }
  auto& slot = assembly.fragments[message.fragment_id];
  if (slot) {
    // An identical repeat changes nothing; a different payload for a filled slot is a conflict.
    if (std::equal(slot->begin(), slot->end(), message.payload.begin(), message.payload.end())) {
      return std::optional<ReassembledUdpPacket>();
    }
    assemblies_.erase(found);
    return unexpected(Hysteria2WireError::FragmentConflict);
  }
  std::size_t total = assembly.received_bytes + message.payload.size();
  // If the sum wrapped around, it saturates so the limit check below rejects it.
  if (total < assembly.received_bytes) total = std::numeric_limits<std::size_t>::max();
  if (total > max_packet_bytes_) {
    assemblies_.erase(found);
    return unexpected(Hysteria2WireError::PacketTooLarge);
  }
  slot.emplace(message.payload.begin(), message.payload.end());
  assembly.received_bytes = total;
  // The packet is complete only when every slot is filled.
  for (const auto& fragment : assembly.fragments) {
    if (!fragment) return std::optional<ReassembledUdpPacket>();
  }
  ReassembledUdpPacket packet;
  packet.address = std::move(assembly.address);
  packet.payload.reserve(assembly.received_bytes);
  // Fragments are joined in index order, not arrival order.
  for (const auto& fragment : assembly.fragments) packet.payload.insert(packet.payload.end(), fragment->begin(), fragment->end());
  packet.session_id = message.session_id;
  packet.packet_id = message.packet_id;
  assemblies_.erase(found);
  return std::optional<ReassembledUdpPacket>(std::move(packet));
}

}  // namespace qc::hysteria2
