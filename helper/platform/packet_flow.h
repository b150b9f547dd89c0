#pragma once
// A packet flow hands out IP packets through read requests and takes them back
// in batches; the packet-flow bridge joins one to the engine's datagram
// descriptor. Packets carry no header: the protocol travels beside them.

#include <cstdint>
#include <functional>
#include <span>

namespace qv::helper::platform {

enum class PacketProtocol : uint8_t { ipv4, ipv6 };

// Reads the version nibble of a packet's first byte: 4 and 6 set *out and
// answer true; anything else answers false.
inline bool packet_protocol_of(uint8_t first_byte, PacketProtocol* out) {
  switch (first_byte >> 4) {
    case 4: *out = PacketProtocol::ipv4; return true;
    case 6: *out = PacketProtocol::ipv6; return true;
    default: return false;
  }
}

struct PacketView {
  std::span<const uint8_t> bytes;
  PacketProtocol protocol;
};

class PacketFlow {
 public:
  // Receives the packets of one completed read request; the views are valid
  // only during the call. Called on the flow's own thread or on a borrower
  // inside serve_reads (never with any lock of the flow held).
  using ReadHandler = std::function<void(std::span<const PacketView> packets)>;

  virtual ~PacketFlow() = default;
  // Stores the one outstanding read request (replacing, without calling, an
  // earlier one that has not completed). After close it is never called.
  virtual void read_packets(ReadHandler handler) = 0;
  // Writes the packets in order; true when every one was written whole.
  virtual bool write_packets(std::span<const PacketView> packets) = 0;

  // Lending: a thread that waits on descriptors of its own anyway may serve
  // the read requests too, so that one wake-up does what two threads did.
  // lend_reads answers a descriptor that turns readable when packets may be
  // waiting (it stays open as long as the flow), or -1 when the flow serves
  // its reads only itself. While lent, the borrower calls serve_reads whenever
  // the descriptor is readable: pending requests complete on its thread, and
  // false means the flow took its reads back (stop watching). The borrower
  // calls return_reads before it stops. A flow's close waits for a handler
  // under way on the borrower.
  virtual int lend_reads() { return -1; }
  virtual bool serve_reads() { return false; }
  virtual void return_reads() {}
};

// Carries packets between a PacketFlow and a local datagram socket pair whose
// other end goes to the engine. Generations: every open and close starts a new
// one, and late work of an older one does nothing.
class PacketFlowBridge {
 public:
  virtual ~PacketFlowBridge() = default;
  // Closes any earlier pair and returns the engine's end of a new one (owned by
  // the caller). Throws PlatformError of the packet-flow domain.
  virtual int32_t open() = 0;
  // Stops both directions and closes the bridge's own end; waits until it is
  // closed. Safe at any time, more than once; never called from the bridge's
  // own threads.
  virtual void close() noexcept = 0;
};

}  // namespace qv::helper::platform
