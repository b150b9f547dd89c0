#pragma once
// Carries packets between a PacketFlow (the TUN device) and a local datagram
// socket pair whose other end the engine reads and writes, one packet per
// datagram. No packet is parsed beyond its version nibble.
//
// Both ends are non-blocking with 1 MiB send and receive buffers, raised with
// SO_SNDBUFFORCE / SO_RCVBUFFORCE (the daemon runs as root; no sysctl changes)
// and read back. A packet the socket cannot take at once is dropped: neither
// direction ever blocks. Toward the flow, at most 64 packets go in one batch.
//
// Threads: engine-to-system runs on a thread of the bridge's own per open;
// system-to-engine runs in the flow's read handler, on that same thread when
// the flow lends it its reads (one wake-up then serves both directions), else
// on the flow's. Every open and close starts
// a new generation; late work of an older one finds a different generation and
// does nothing.

#include <cstdint>
#include <mutex>
#include <thread>

#include "helper/platform/packet_flow.h"

namespace qv::helper::platform::linux_net {

inline constexpr int kBridgeBufferBytes = 1048576;
inline constexpr size_t kBridgeBatch = 64;

class SocketPairBridge final : public PacketFlowBridge {
 public:
  explicit SocketPairBridge(PacketFlow& flow) : flow_(flow) {}
  ~SocketPairBridge() override { close(); }
  SocketPairBridge(const SocketPairBridge&) = delete;
  SocketPairBridge& operator=(const SocketPairBridge&) = delete;

  int32_t open() override;
  void close() noexcept override;

 private:
  // The bridge's end while `generation` is current, else -1.
  int current_peer(uint64_t generation);
  void request_system_packets(uint64_t generation);
  void send_to_engine(uint64_t generation, std::span<const PacketView> packets);
  void engine_to_system(int peer_fd, int wake_fd, uint64_t generation);

  PacketFlow& flow_;
  std::mutex state_lock_;        // guards generation_, peer_fd_, wake_fd_, reader_
  uint64_t generation_ = 0;
  int peer_fd_ = -1;             // the bridge's own end
  int wake_fd_ = -1;             // eventfd that stops the engine-to-system thread
  std::thread reader_;
  std::mutex send_lock_;         // held across sends so close never closes under one
};

}  // namespace qv::helper::platform::linux_net
