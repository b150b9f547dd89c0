#pragma once
// The daemon's TUN device as a packet flow: /dev/net/tun with IFF_TUN |
// IFF_NO_PI, non-blocking and close-on-exec, named by the kernel from the
// "qvtun%d" template. The packets handed out and taken in are plain IP packets;
// a read request completes with the packets already waiting (at least one, at
// most 64). The device disappears when the descriptor is closed.
//
// With offload (the default) the device is opened with IFF_VNET_HDR and told
// that its reader does checksums and TCP segmentation (tun_offload.h): the
// kernel's TCP then hands over up to 64 KiB in one read instead of one packet
// per read, and the flow cuts it into the packets it stands for. Packets
// written go with a header of zeros, except consecutive TCP segments of one
// connection (those of a batch are brought together first), which go joined
// as one frame. Without offload, one packet per
// read and per write system call.
//
// Threads: a reader thread of its own waits for readiness and completes the one
// outstanding read request; the handler runs on it. write_packets may be
// called from any thread. Reads and writes take separate locks, so a write
// never waits for a read (the kernel lets both go on at once on one device);
// the kernel's TCP, which often sends inside the write that brought it an
// acknowledgement, wakes the reader, which hands the data on while the writer
// goes back for the next packets. The reads may be lent to another thread
// (the packet-flow bridge's, which waits for the engine's packets anyway): it
// then waits on the device too and runs the handlers, packets held back
// included, and the reader stays out of the reads until they are given back.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/platform/linux/tun_offload.h"
#include "helper/platform/packet_flow.h"

namespace qv::helper::platform::linux_net {

class TunFlow final : public PacketFlow {
 public:
  enum class Offload : uint8_t { on, off };

  // Opens the device; nullptr with *error (errno) on failure. A kernel that
  // refuses the offload flags leaves the device without them.
  static std::unique_ptr<TunFlow> open(int* error, Offload offload = Offload::on);
  ~TunFlow() override;
  TunFlow(const TunFlow&) = delete;
  TunFlow& operator=(const TunFlow&) = delete;

  const std::string& name() const { return name_; }
  uint32_t index() const { return index_; }

  void read_packets(ReadHandler handler) override;
  bool write_packets(std::span<const PacketView> packets) override;
  int lend_reads() override;
  bool serve_reads() override;
  void return_reads() override;

  // Stops reading and closes the descriptor (removing the device); safe more
  // than once. Never called from a read handler.
  void close();

  // The points where a thread of the flow has given its lock up. A test may
  // hold a thread at one to make an interleaving of threads happen on demand;
  // the daemon sets no hook. The hook must outlive the flow or be unset first.
  enum class Pause : uint8_t {
    reader_woken,   // the reader's wait ended, before it looks at the reads
    reader_waits,   // the reader has looked and is about to wait
    between_reads,  // whoever serves is between two reads of the device
  };
  using PauseHook = std::function<void(Pause)>;
  void set_pause_hook(const PauseHook* hook) { pause_hook_.store(hook, std::memory_order_release); }

 private:
  TunFlow(int fd, int wake_fd, int held_fd, int readiness_fd, std::string name, uint32_t index, bool framed);
  void reader_loop();
  void wake();
  // With the lock held, while lent: packets held back wait for a request, and
  // the device's readiness does not tell the borrower of them.
  void tell_borrower_of_held_back();
  void pause(Pause point) {
    if (const PauseHook* hook = pause_hook_.load(std::memory_order_acquire)) (*hook)(point);
  }
  // With the lock held: the reads go back to the reader (it is woken after).
  void take_back_reads();
  // Reads what is waiting (up to a batch) into ready_; the lock is held and
  // given up between reads. False when a read failed with an error.
  bool read_waiting(std::unique_lock<std::mutex>& guard);
  // With write_lock_ held: at most a batch of packets to the device as frames.
  bool write_frames(std::span<const PacketView> packets);
  // On the thread that serves (the reader or a borrower), with the lock held
  // and a request pending: the packets for it (read first when none are held
  // back) in `batch`, and the request's handler, which the caller runs without
  // the lock and then clears serving_. No handler (and serving_ clear) when
  // nothing is waiting.
  ReadHandler take_batch(std::unique_lock<std::mutex>& guard, std::vector<PacketView>& batch, bool* read_failed);

  const std::string name_;
  const uint32_t index_;
  const int wake_fd_;           // eventfd: a new read request, or close
  const int held_fd_;           // eventfd: packets held back wait for a lent request
  // epoll set holding the device and held_fd_, what a borrower waits on: the
  // number stays valid until the flow is destroyed.
  const int readiness_fd_;
  const bool framed_;           // every read and write carries the offload header
  std::mutex lock_;             // guards fd_, pending_, serving_, reader_watching_, lent_; held for each read
  int fd_;                      // the descriptor for reads; -1 once closed
  std::mutex write_lock_;       // guards write_fd_; held for each write batch
  int write_fd_;                // the same descriptor for writes; -1 once closed
  int owned_fd_;                // the descriptor itself, closed after the reader has stopped
  ReadHandler pending_;
  bool stopping_ = false;
  std::thread reader_;
  std::thread::id reader_id_;
  bool serving_ = false;         // the reader or the borrower reads, or runs a handler
  bool reader_watching_ = false; // the reader waits on the device for the pending request
  bool lent_ = false;            // a borrower waits on the device and serves the reads
  std::condition_variable served_;  // serving_ turned false
  std::vector<PacketView> lent_batch_;  // the borrower's, while it serves
  // Whoever serves (serving_): packets read and not yet handed out (a frame may bring
  // more than one request takes), and the frame read.
  PacketStore ready_;
  size_t handed_ = 0;
  std::unique_ptr<uint8_t[]> frame_;
  std::atomic<const PauseHook*> pause_hook_{nullptr};
};

}  // namespace qv::helper::platform::linux_net
