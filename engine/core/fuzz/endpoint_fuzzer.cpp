// Endpoint URIs come from the service's documents: any bytes must give a
// configuration or a typed error, and a parsed endpoint's summary must
// serialize.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/endpoint.h"
#include "core/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = qc::core::parse_url(text)) {
    (void)url->href();
    if (url->query) (void)qc::core::form_urlencoded_pairs(*url->query);
  }
  auto endpoint = qc::core::parse_endpoint(text);
  if (endpoint) {
    (void)endpoint->summary().dump();
  } else {
    (void)endpoint.error().code();
  }
  return 0;
}
