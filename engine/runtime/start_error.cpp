/*
 * Maps each StartError to a stable machine-readable code and a fixed user message through one
 * table indexed by the enum's numeric value. Because the lookup is purely positional, the table
 * rows must stay in the same order as the enum values 0 to 8. Any value at or past
 * kStartErrorCount falls back to the last row instead of reading past the array.
 */
#include "runtime/start_error.h"

namespace qc::runtime {
namespace {

struct Entry {
  std::string_view code;
  std::string_view message;
};

// Row i answers for the enum value i, so reordering rows or inserting a row would silently give
// other errors the wrong code and message, which the C interface exposes.
constexpr Entry kEntries[kStartErrorCount] = {
    {"invalid_configuration", "QuorCore runtime configuration is invalid"},
    {"unsupported_profile", "QuorCore has no supported direct candidate"},
    {"socket_protection_required", "platform socket protection is required"},
    {"runtime_setup_failed", "QuorCore runtime setup failed"},
    {"connection_failed", "QuorCore could not establish the selected endpoint"},
    {"egress_verification_failed", "QuorCore could not verify the selected endpoint egress"},
    {"exit_country_mismatch", "QuorCore found no endpoint exiting in the selected country"},
    {"startup_timed_out", "QuorCore startup timed out"},
    {"internal_error", "QuorCore encountered an internal error"},
};

const Entry& entry(StartError error) {
  // For example, internal (8) lands on the last row directly, and a value such as 200 produced by
  // a cast takes the same row through the fallback.
  auto index = static_cast<unsigned>(error);
  // An out-of-range value can only come from a cast; report it as internal.
  return index < kStartErrorCount ? kEntries[index] : kEntries[kStartErrorCount - 1];
}

}  // namespace

std::string_view start_error_code(StartError error) { return entry(error).code; }
std::string_view start_error_message(StartError error) { return entry(error).message; }

}  // namespace qc::runtime
