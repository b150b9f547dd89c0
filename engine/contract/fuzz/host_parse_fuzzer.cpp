// Host and destination parsing of arbitrary bytes: never crashes, and every
// accepted host reads back to itself from its display form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "contract/destination.h"
#include "contract/host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto host = qc::contract::Host::parse(text);
  if (!host) return 0;
  auto again = qc::contract::Host::parse(host->to_string());
  if (!again || !(*again == *host)) std::abort();
  if (host->is_domain() && (host->domain().empty() || host->domain().size() > 253)) std::abort();
  auto destination = qc::contract::Destination::create(*host, 443);
  if (!destination || destination->to_string().empty()) std::abort();
  (void)host->debug_string();
  return 0;
}
