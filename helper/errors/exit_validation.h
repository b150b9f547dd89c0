#pragma once
// The check that decides, right after the engine has started, whether the
// connection may be reported as connected: the engine must run, name its
// candidate and report a two-character exit country, and that country must be
// the requested one when the user asked for one.

#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::helper {

// Throws DaemonError 3002 (not verified) or 3003 (another country).
// `requested_exit_country` is the text the engine's input asked for
// (Configuration::requested_exit_country: "" for none, else normalised by
// CountryCode), so " us " asks for "US"; the exit's code is upper-cased by the
// same ASCII rule before the two are compared.
void verify_exit(const nlohmann::json& status, std::string_view requested_exit_country);

}  // namespace qv::helper
