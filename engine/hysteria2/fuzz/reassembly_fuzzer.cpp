// The reassembler fed with a stream of decoded server datagrams: first byte of
// each record is its length, the next a clock step in milliseconds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hysteria2/udp_message.h"
#include "hysteria2/udp_reassembler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qc::hysteria2;
  auto reassembler = UdpReassembler::create(std::chrono::milliseconds(500), 4, 2048).value();
  auto now = UdpReassembler::Clock::time_point{} + std::chrono::hours(1);
  std::size_t pos = 0;
  while (pos + 2 <= size) {
    std::size_t length = data[pos];
    now += std::chrono::milliseconds(data[pos + 1]);
    pos += 2;
    length = std::min(length, size - pos);
    auto decoded = decode_udp_message(std::span<const std::uint8_t>(data + pos, length));
    pos += length;
    if (auto* message = std::get_if<UdpMessage>(&decoded)) {
      auto result = reassembler.ingest(*message, now);
      if (result && *result && (*result)->payload.size() > 2048) __builtin_trap();
    }
    if (reassembler.size() > 4) __builtin_trap();
  }
  return 0;
}
