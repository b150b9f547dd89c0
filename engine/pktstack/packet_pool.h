#pragma once
// Recycled packet storage. A packet read from the tunnel or made by the stack takes the
// storage of one already used on the same thread when there is some, so the hot path
// rarely allocates. Per thread and bounded; elsewhere a packet simply allocates.

#include <cstdint>
#include <span>

#include "pktstack/types.h"

namespace qc::pktstack {

// A packet holding a copy of `bytes` (its size is exactly bytes.size()).
Packet make_packet(std::span<const uint8_t> bytes);
// A packet of `size` bytes (contents unspecified) to read into, on reused
// storage when there is some: no copy from a separate read buffer.
Packet packet_for_read(size_t size);
// Hands a packet that is no longer needed back for reuse.
void recycle_packet(Packet&& packet);

}  // namespace qc::pktstack
