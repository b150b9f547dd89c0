/*
 * Holds partial packets in a map from session and packet id to an Assembly, one optional slot per
 * fragment index. Only create builds an instance, after checking the limits and drawing a random
 * hash seed. Callers feed messages through ingest with the current time, which drives expiry,
 * since nothing runs on a timer.
 */
#pragma once
// Puts received UDP fragments back together, bounded in count, size and age.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hysteria2/udp_message.h"
#include "hysteria2/wire_error.h"
#include "kit/expected.h"

namespace qc::hysteria2 {

// A complete packet: the address from its fragments and their payloads joined in index order.
struct ReassembledUdpPacket {
  std::string address;
  std::vector<std::uint8_t> payload;
  std::uint32_t session_id = 0;
  std::uint16_t packet_id = 0;
};

class UdpReassembler {
 public:
  using Clock = std::chrono::steady_clock;

  // Fails with InvalidReassemblyLimits when the timeout is not positive or either limit is zero.
  static Expected<UdpReassembler, Hysteria2WireError> create(Clock::duration timeout, std::size_t max_assemblies,
                                                             std::size_t max_packet_bytes);

  // none: nothing complete yet (or a duplicate fragment).
  Expected<std::optional<ReassembledUdpPacket>, Hysteria2WireError> ingest(const UdpMessage& message,
                                                                           Clock::time_point now);
  // Drops every pending assembly, with no error for their fragments.
  void clear() noexcept { assemblies_.clear(); }
  std::size_t size() const noexcept { return assemblies_.size(); }

 private:
  struct Key {
    std::uint32_t session_id;
    std::uint16_t packet_id;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // The seed is mixed into every hash, so bucket placement differs between instances.
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Assembly {
    std::string address;
    // Indexed by fragment id; an empty optional marks a fragment not yet received.
    std::vector<std::optional<std::vector<std::uint8_t>>> fragments;
    // Time of the first fragment; expiry and eviction both go by it.
    Clock::time_point created;
    // Sum of the stored fragments' sizes, checked against max_packet_bytes_.
    std::size_t received_bytes = 0;
  };

  // Private: takes the limits unchecked, so create is the way in.
  UdpReassembler(Clock::duration timeout, std::size_t max_assemblies, std::size_t max_packet_bytes,
                 std::uint64_t seed);
  void expire(Clock::time_point now);
  void evict_oldest();

  Clock::duration timeout_;
  std::size_t max_assemblies_;
  std::size_t max_packet_bytes_;
  std::unordered_map<Key, Assembly, KeyHash> assemblies_;
};

}  // namespace qc::hysteria2
