// Tunnel bytes into the packet view, the UDP datagram reader and back into the builder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pktstack/filter.h"
#include "pktstack/packet.h"
#include "pktstack/udp_packet.h"

using namespace qc::pktstack;

// Each input is tried both as an IP packet and as a UDP datagram; a trap marks a broken invariant.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto ip = IpPacket::new_checked(bytes)) {
    (void)IpFilters::with_non_broadcast().is_allowed(ip->src_addr(), ip->dst_addr());
    // The payload view must never reach past the input bytes.
    if (ip->payload().size() > bytes.size()) __builtin_trap();
  }
  if (auto d = parse_udp_packet(bytes)) {
    // A parsed datagram must rebuild, and the rebuilt packet must parse back to the same payload
    // and source; the destination is not compared.
    auto rebuilt = build_udp_packet(d->payload, d->source, d->destination);
    if (!rebuilt) __builtin_trap();
    auto again = parse_udp_packet(*rebuilt);
    if (!again || again->payload != d->payload || again->source != d->source) __builtin_trap();
  }
  return 0;
}
