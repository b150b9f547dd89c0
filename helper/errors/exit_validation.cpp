/*
 * Accepts the engine's status only when it is an object whose running is boolean true, whose
 * candidateId is a non-empty string and whose exitCountryCode is a string of perceived length two;
 * otherwise it throws the unverified error. Only after that passes, and only if a country was
 * wanted, is the upper-cased exit code compared with it.
 */
#include "helper/errors/exit_validation.h"

#include <string>

#include "helper/errors/country_text.h"
#include "helper/errors/daemon_error.h"
#include "helper/protocol/country_code.h"

namespace qv::helper {

void verify_exit(const nlohmann::json& status, std::string_view wanted) {
  // Yields null for a non-object status or a missing key, so each check below needs only a null
  // test before its type test.
  const auto field = [&](const char* key) -> const nlohmann::json* {
    if (!status.is_object()) return nullptr;
    const auto found = status.find(key);
    return found == status.end() ? nullptr : &*found;
  };
  const auto* running = field("running");
  const auto* candidate = field("candidateId");
  const auto* exit_country = field("exitCountryCode");
  const bool verified = running && running->is_boolean() && running->get<bool>() && candidate &&
                        candidate->is_string() && !candidate->get_ref<const std::string&>().empty() &&
                        exit_country && exit_country->is_string() &&
                        perceived_length(exit_country->get_ref<const std::string&>()) == 2;
  if (!verified) throw DaemonError(std::string(kVpnDomain), kExitUnverifiedCode, text::kExitUnverified);

  if (wanted.empty()) return;
  if (ascii_upper(exit_country->get_ref<const std::string&>()) != wanted)
    throw DaemonError(std::string(kVpnDomain), kExitMismatchCode, text::kExitMismatch);
}

}  // namespace qv::helper
