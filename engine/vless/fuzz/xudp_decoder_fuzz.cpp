// Arbitrary server bytes through the XUDP decoder in fuzzer-chosen chunks.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vless/xudp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets the chunk size, from 1 to 96. For example, a first byte of 97 gives chunks
  // of 2.
  std::size_t chunk = (data[0] % 96) + 1;
  qc::vless::XudpDecoder decoder(*qc::contract::Destination::parse("192.0.2.1", 53));
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    auto part = rest.first(std::min(chunk, rest.size()));
    rest = rest.subspan(part.size());
    auto packets = decoder.ingest(part);
    // A decode error is an accepted outcome and ends the run.
    if (!packets) return 0;
    for (const auto& packet : *packets) {
      // Every packet must account for at least eight bytes beyond its payload and name a nonzero
      // source port.
      if (packet.wire_length < 4 + 4 + packet.payload.size()) std::abort();
      if (packet.source.port() == 0) std::abort();
    }
  }
  return 0;
}
