// Trace responses from the network: the parser and the completeness check
// must answer for any bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/egress_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)qc::runtime::trace_loc_line_complete(bytes);
  auto country = qc::runtime::parse_trace_country(bytes);
  if (country && country->size() != 2) __builtin_trap();
  return 0;
}
