// Reads arbitrary bytes as a request, a configuration, a tunnel state and a
// daemon's reply (the application's outside input), and checks that what the
// readers write reads back the same and that a reply goes on as it came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helper/protocol/configuration.h"
#include "helper/protocol/country_code.h"
#include "helper/protocol/daemon_reply.h"
#include "helper/protocol/messages.h"
#include "helper/protocol/tunnel_state.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Every text is a country request.
  const auto code = qv::helper::CountryCode::parse(text);
  if (code && !code->empty() && code->text().size() != 2) std::abort();
  if (code && qv::helper::CountryCode::parse(code->text()) != code) std::abort();

  const json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return 0;
  (void)qv::helper::request_action(parsed);
  const qv::helper::DaemonReply reply = qv::helper::read_daemon_reply(parsed);
  if (parsed.is_object() && reply.object != parsed) std::abort();
  if (reply.envelope.accepted() && reply.envelope.refused()) std::abort();
  if (reply.update && reply.update->applied && !parsed["updateConnection"]["ok"].is_boolean()) std::abort();

  const json& configuration = parsed.is_object() && parsed.contains("configuration") ? parsed["configuration"] : parsed;
  const auto reading = qv::helper::read_configuration(configuration);
  if (reading.fault == qv::helper::ConfigurationFault::None) {
    const json written = qv::helper::to_json(reading.configuration);
    const auto again = qv::helper::read_configuration(written);
    if (again.fault != qv::helper::ConfigurationFault::None) std::abort();
    if (qv::helper::to_json(again.configuration) != written) std::abort();
  }

  const json state = qv::helper::to_json(qv::helper::parse_tunnel_state(parsed));
  if (qv::helper::to_json(qv::helper::parse_tunnel_state(state)) != state) std::abort();
  try {
    (void)state.dump();
  } catch (const json::exception&) {
    // Invalid UTF-8 inside a string cannot be written; the daemon replaces it.
  }
  return 0;
}
