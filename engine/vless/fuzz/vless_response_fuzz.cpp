// Feeds arbitrary server bytes to the VLESS response prefix parser, growing the
// buffer the way the stream does, and checks its answers stay consistent.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vless/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  for (std::size_t n = 0; n <= size; ++n) {
    auto step = qc::vless::decode_response_prefix(input.first(n));
    if (!step) return 0;
    if (step->complete()) {
      const auto& done = std::get<qc::vless::ResponsePrefix::Complete>(step->step);
      if (2 + done.addons.size() + done.remaining.size() != n) std::abort();
    } else if (std::get<qc::vless::ResponsePrefix::NeedMore>(step->step).total <= n) {
      std::abort();
    }
  }
  return 0;
}
