#pragma once
// Runs the netstack core on a TUN descriptor in its own thread, with small built-in
// applications chosen by destination port, for tests and benchmarks against the kernel:
//   7 echo, 9 sink (counts and hashes), 19 source (sends `source_bytes` then closes),
//   13 reset (aborts the connection once data arrived); any other port is a sink.
// An optional impairment (loss, duplication, reordering, delay) sits on each direction.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "netstack/stack.h"

namespace qc::testing {

struct Impairment {
  double loss = 0;       // probability a packet is dropped
  double duplicate = 0;  // probability it is delivered twice
  double reorder = 0;    // probability it is held back behind the next packet
  std::chrono::microseconds delay{0};
  bool active() const { return loss > 0 || duplicate > 0 || reorder > 0 || delay.count() > 0; }
};

struct DriverOptions {
  netstack::StackConfig stack;
  Impairment inbound;   // kernel → stack
  Impairment outbound;  // stack → kernel
  uint64_t source_bytes = 1 << 20;
  bool hash = true;     // sinks hash what they receive (off for benchmarks)
  uint64_t seed = 7;
  std::vector<uint16_t> closed_ports;  // SYNs to these ports find no listener (answered with a reset)
};

struct FlowResult {
  netstack::FourTuple tuple;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  uint64_t hash_in = 0;  // FNV-1a 64 of the bytes received
  netstack::TcpError error = netstack::TcpError::None;
};

// The byte at offset i of the test pattern both ends use.
inline uint8_t pattern_byte(uint64_t i) { return uint8_t((i * 2654435761u) >> 11) ^ uint8_t(i >> 17); }
void fill_pattern(uint64_t offset, std::span<uint8_t> out);
inline constexpr uint64_t kFnvBasis = 1469598103934665603ull;
uint64_t fnv1a(uint64_t h, std::span<const uint8_t> data);

class StackDriver {
 public:
  StackDriver(int tun_fd, const DriverOptions& options);
  ~StackDriver();
  StackDriver(const StackDriver&) = delete;
  StackDriver& operator=(const StackDriver&) = delete;

  // Connections that have ended (closed, reset or timed out) so far.
  std::vector<FlowResult> finished();
  // Waits until at least `n` connections have ended.
  bool wait_finished(size_t n, std::chrono::milliseconds timeout);
  netstack::StackStats stats();
  size_t live_connections();

 private:
  struct Held {
    std::chrono::steady_clock::time_point at;
    std::vector<uint8_t> bytes;
  };
  struct Link;
  struct App;
  void run();
  void deliver_in(std::span<const uint8_t> pkt, netstack::Instant now);
  void send_out(std::span<const uint8_t> pkt, netstack::Instant now);
  void service(netstack::Instant now);

  int fd_;
  DriverOptions opt_;
  netstack::Stack stack_;
  std::vector<App> apps_;
  std::unique_ptr<Link> in_link_, out_link_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FlowResult> done_;
  netstack::StackStats stats_;
  size_t live_ = 0;
  std::thread thread_;
};

}  // namespace qc::testing
