// Connection profiles come from the service through the daemon: any bytes
// must give candidates or a typed error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto candidates = qc::core::parse_connect_profile(text);
  if (candidates) {
    for (const auto& candidate : *candidates) (void)candidate.debug_string();
  }
  auto direct = qc::core::select_supported_direct_candidate(text);
  if (direct) (void)direct->endpoint.summary().dump();
  return 0;
}
