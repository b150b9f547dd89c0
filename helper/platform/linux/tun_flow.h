#pragma once
// The daemon's TUN device as a packet flow: /dev/net/tun with IFF_TUN |
// IFF_NO_PI (packets without any header), non-blocking and close-on-exec, named
// by the kernel from the "qvtun%d" template. One packet per read and per write
// system call; a read request completes with the packets already waiting (at
// least one, at most 64). The device disappears when the descriptor is closed.
//
// Threads: a reader thread of its own waits for readiness and completes the one
// outstanding read request; the handler runs on it. write_packets may be called
// from any thread; the descriptor is read and written under one lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/platform/packet_flow.h"

namespace qv::helper::platform::linux_net {

class TunFlow final : public PacketFlow {
 public:
  // Opens the device; nullptr with *error (errno) on failure.
  static std::unique_ptr<TunFlow> open(int* error);
  ~TunFlow() override;
  TunFlow(const TunFlow&) = delete;
  TunFlow& operator=(const TunFlow&) = delete;

  const std::string& name() const { return name_; }
  uint32_t index() const { return index_; }

  void read_packets(ReadHandler handler) override;
  bool write_packets(std::span<const PacketView> packets) override;

  // Stops reading and closes the descriptor (removing the device); safe more
  // than once. Never called from a read handler.
  void close();

 private:
  TunFlow(int fd, int wake_fd, std::string name, uint32_t index);
  void reader_loop();
  void wake();

  const std::string name_;
  const uint32_t index_;
  const int wake_fd_;           // eventfd: a new read request, or close
  std::mutex lock_;             // guards fd_, pending_; held for each read and each write batch
  int fd_;                      // -1 once closed
  int owned_fd_;                // the descriptor itself, closed after the reader has stopped
  ReadHandler pending_;
  bool stopping_ = false;
  std::thread reader_;
  std::thread::id reader_id_;
  std::unique_ptr<uint8_t[]> read_buffer_;  // a batch of packets; pages touched as used
};

}  // namespace qv::helper::platform::linux_net
