// The decrypted connection configuration comes from the service: any bytes
// that parse as JSON must give a profile or one fixed message, never a fault,
// and a profile never ends with a line feed nor holds an empty line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/connection_payload.h"
#include "app/core/line_selection.h"
#include "app/core/smart_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (document.is_discarded()) return 0;
  const nlohmann::json& connection =
      document.is_object() && document.contains("connection") ? document["connection"] : document;

  auto profile = quorvelin_core::connection_payload::profile(connection);
  if (profile) {
    const std::string& text = profile.value();
    if (text.empty() || text.back() == '\n' || text.find("\n\n") != std::string::npos) std::abort();
  }
  for (const char* country : {"", "JP", "jp", "US"}) {
    (void)quorvelin_core::connection_payload::main_candidate_ids(connection, country);
  }
  (void)quorvelin_core::smart_pool::SmartPoolPolicy::from_connection(&connection);
  (void)quorvelin_core::selection::fastest_usable_line_id(document);
  (void)quorvelin_core::selection::valid_usable_line_id(document, std::string(" jp-1 "));
  if (document.is_object() && document.contains("connection") && document["connection"].is_object() &&
      document["connection"].contains("lines") && document["connection"]["lines"].is_array()) {
    for (const auto& line : document["connection"]["lines"]) (void)quorvelin_core::selection::line_latency(line);
  }
  return 0;
}
