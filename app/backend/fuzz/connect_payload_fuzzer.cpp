// The account payload as the connect command reads it after the fetch: any
// answer the client accepts (strict JSON, no member named twice) gives a start
// plan or one message, never a fault, and the daemon's own reader takes the
// configuration of every plan within its size limits. The page's copy of the
// same payload (line selection and the secrets taken out) is made from it as
// well.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/backend/bridge/strict_json.h"
#include "app/backend/connection/connect_plan.h"
#include "app/backend/files/client_files.h"
#include "app/backend/lines/display.h"
#include "helper/protocol/configuration.h"

namespace {
char home[] = "/tmp/qv-connect-fuzz-XXXXXX";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The configuration looks for a downloaded rule pack under the user's home.
  if (!mkdtemp(home)) std::abort();
  qv::app::set_home_directory_for_tests(home);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto payload = qv::app::parse_strict_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!payload) return 0;
  using qv::helper::RouteMode;
  for (const char* country : {"", "JP", "us"}) {
    const qv::app::connection::UserWishes wishes{*qv::helper::CountryCode::parse(country),
                                                 country[0] ? RouteMode::Global : RouteMode::Rule};
    auto plan = qv::app::connection::plan_connect(*payload, wishes);
    if (!plan.ok()) continue;
    const qv::helper::Configuration& written = plan.value().configuration;
    const auto read = qv::helper::read_configuration(qv::helper::to_json(written));
    const bool within_limits = !written.profile.empty() && written.profile.size() <= qv::helper::kMaxProfileBytes &&
                               written.smart_pool.size() <= qv::helper::kMaxSmartPoolBytes;
    if (within_limits != (read.fault == qv::helper::ConfigurationFault::None)) std::abort();
    if (within_limits && qv::helper::to_json(read.configuration) != qv::helper::to_json(written)) std::abort();
  }
  for (const auto& selected : {std::optional<std::string>(), std::optional<std::string>("hk-1")}) {
    (void)qv::app::lines::sanitize_app_payload_for_display(
        qv::app::lines::apply_display_line_selection(*payload, selected));
  }
  return 0;
}
