// The offload work the daemon does per frame, in memory: cutting a 64 KiB TCP
// segmentation frame into its segments, filling in a checksum the device left
// to the reader, and joining a batch of segments into one frame for the
// device. Bytes per second are of the frame (or of the joined segments).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "helper/platform/linux/tun_offload.h"

namespace {

using qv::helper::platform::PacketProtocol;
using qv::helper::platform::PacketView;
using qv::helper::platform::linux_net::join_tcp_segments;
using qv::helper::platform::linux_net::kOffloadHeaderBytes;
using qv::helper::platform::linux_net::PacketStore;
using qv::helper::platform::linux_net::split_device_frame;

constexpr size_t kSegment = 1448;

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}

// An IPv4 TCP packet (20-byte IP header, 32-byte TCP header with timestamps)
// carrying `payload` bytes from sequence number `sequence`.
std::vector<uint8_t> tcp_packet(size_t payload, uint32_t sequence, uint8_t flags) {
  std::vector<uint8_t> p(52 + payload);
  p[0] = 0x45;
  put16(&p[2], uint16_t(p.size()));
  put16(&p[4], 0x1234);
  put16(&p[6], 0x4000);
  p[8] = 64;
  p[9] = 6;
  const uint8_t addresses[8] = {10, 91, 0, 1, 10, 91, 0, 2};
  std::memcpy(&p[12], addresses, 8);
  uint8_t* tcp = &p[20];
  put16(tcp, 40000);
  put16(tcp + 2, 7300);
  put32(tcp + 4, sequence);
  put32(tcp + 8, 77);
  tcp[12] = 8 << 4;
  tcp[13] = flags;
  put16(tcp + 14, 512);
  for (size_t i = 20; i < 32; ++i) tcp[i] = 1;
  for (size_t i = 0; i < payload; ++i) p[52 + i] = uint8_t(i * 7 + i / 256);
  return p;
}

std::vector<uint8_t> with_header(const uint8_t (&header)[kOffloadHeaderBytes], const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> frame(kOffloadHeaderBytes + packet.size());
  std::memcpy(frame.data(), header, kOffloadHeaderBytes);
  std::memcpy(frame.data() + kOffloadHeaderBytes, packet.data(), packet.size());
  return frame;
}

void BM_SplitSegmentationFrame(benchmark::State& state) {
  // gso TCPV4, gso_size 1448: 45 segments and a short one.
  const uint8_t header[kOffloadHeaderBytes] = {1, 1, 52, 0, uint8_t(kSegment), uint8_t(kSegment >> 8), 0, 0, 0, 0};
  const std::vector<uint8_t> frame = with_header(header, tcp_packet(65535 - 52, 1, 0x18));
  PacketStore store;
  for (auto _ : state) {
    store.clear();
    benchmark::DoNotOptimize(split_device_frame(frame, store));
    benchmark::DoNotOptimize(store.packet(store.count() - 1).data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_SplitSegmentationFrame);

void BM_SplitChecksumOnly(benchmark::State& state) {
  // No segmentation; the TCP checksum is left to the reader (csum_start 20, offset 16).
  const uint8_t header[kOffloadHeaderBytes] = {1, 0, 0, 0, 0, 0, 20, 0, 16, 0};
  const std::vector<uint8_t> frame = with_header(header, tcp_packet(kSegment, 1, 0x18));
  PacketStore store;
  for (auto _ : state) {
    store.clear();
    benchmark::DoNotOptimize(split_device_frame(frame, store));
    benchmark::DoNotOptimize(store.packet(0).data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_SplitChecksumOnly);

void BM_JoinSegments(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> packets;
  for (uint32_t i = 0; i < 44; ++i) packets.push_back(tcp_packet(kSegment, 1 + i * uint32_t(kSegment), 0x10));
  std::vector<PacketView> views;
  size_t bytes = 0;
  for (const auto& p : packets) {
    views.push_back({p, PacketProtocol::ipv4});
    bytes += p.size();
  }
  for (auto _ : state) benchmark::DoNotOptimize(join_tcp_segments(views));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_JoinSegments);

}  // namespace

BENCHMARK_MAIN();
