// Arbitrary peer bytes, split at fuzzer-chosen points, through the Vision
// decoder: it must never crash, and pass-through must return input unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vless/vision.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the split length; the user id is fixed so the fuzzer
  // can find it quickly.
  std::size_t chunk = (data[0] % 64) + 1;
  qc::vless::UserId::Bytes id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  qc::vless::VisionDecoder decoder{qc::vless::UserId(id)};
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    auto part = rest.first(std::min(chunk, rest.size()));
    rest = rest.subspan(part.size());
    bool was_passthrough = decoder.passthrough();
    auto out = decoder.ingest(part);
    if (!out) return 0;
    if (was_passthrough && out->size() != part.size()) std::abort();
    if (decoder.buffered() > qc::vless::kVisionReceiveLimit) std::abort();
  }
  return 0;
}
