// The engine's C entry points. Each one checks its inputs in a fixed order,
// calls the component that does the work, and turns every failure — typed or
// unexpected — into a document or a failure value. Nothing throws across.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/utf8.h"
#include "core/capabilities.h"
#include "core/endpoint.h"
#include "ffi/c_boundary.h"
#include "quorcore.h"
#include "registry/cancellations.h"
#include "registry/connections.h"
#include "rulepack/package_loading.h"
#include "runtime/plan.h"
#include "runtime/start_error.h"

namespace {

using qc::ffi::checked_input;
using qc::ffi::error_document;
using qc::ffi::to_owned_c_string;
using qc::runtime::StartError;
using qc::runtime::start_error_document;

// Byte limits for each caller string, inclusive, as applied through checked_input.
constexpr std::size_t kProfileMax = 65536;
constexpr std::size_t kSmartPoolMax = 65536;
constexpr std::size_t kOptionsMax = 16384;
constexpr std::size_t kStartConfigMax = 65536;
constexpr std::size_t kEndpointUriMax = 8192;

// Last-resort document for escaped failures; if even building it throws, the caller gets NULL.
char* internal_error_string() noexcept {
  try {
    return to_owned_c_string(
        error_document(qc::ffi::kInternalErrorCode, qc::ffi::kInternalErrorMessage));
  } catch (...) {
    return nullptr;
  }
}

// The shared profile / smart pool / options checks, in their fixed order.
// The smart pool is absent when its first byte is NUL.
struct ConnectionInputs {
  // Always set, and never empty, once the checks pass.
  std::string_view profile;
  // Absent when the caller passed "" rather than a pool.
  std::optional<std::string_view> smart_pool;
  // Set only when the caller's entry point takes options.
  std::optional<std::string_view> options;
};

// Checks are made in a fixed order: profile, then smart pool, then options. The first failure
// gives nullopt, and callers report invalid_configuration for every such failure alike.
std::optional<ConnectionInputs> check_connection_inputs(const char* profile,
                                                        const char* smart_pool,
                                                        const char* options,
                                                        bool takes_options) noexcept {
  ConnectionInputs inputs;
  auto checked_profile = checked_input(profile, 1, kProfileMax);
  if (!checked_profile) return std::nullopt;
  inputs.profile = *checked_profile;
  // A NULL pool is refused, while "" is accepted and means no pool.
  if (smart_pool == nullptr) return std::nullopt;
  if (smart_pool[0] != '\0') {
    auto checked_pool = checked_input(smart_pool, 1, kSmartPoolMax);
    if (!checked_pool) return std::nullopt;
    inputs.smart_pool = *checked_pool;
  }
  // With takes_options false, the options pointer is never read, so callers pass nullptr.
  if (takes_options) {
    auto checked_options = checked_input(options, 1, kOptionsMax);
    if (!checked_options) return std::nullopt;
    inputs.options = *checked_options;
  }
  return inputs;
}

// Tolerates a NULL out-parameter, as every error write in this file does.
void clear_error(char** error) noexcept {
  if (error != nullptr) *error = nullptr;
}

// If the document cannot be built or copied, the caller sees NULL rather than a partial result.
void report_start_error(char** error, StartError failure) noexcept {
  if (error == nullptr) return;
  try {
    *error = to_owned_c_string(start_error_document(failure));
  } catch (...) {
    *error = nullptr;
  }
}

// Negative descriptors are skipped, so a failed start with fd -1 closes nothing.
void close_descriptor(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

// Runs a start body under the fault guard: 0 plus the internal-error document
// when anything unexpected escapes. The body owns the descriptor.
template <class Body>
uint64_t guarded_start(char** error, Body&& body) noexcept {
  // A value is the new handle; an error becomes its document in *error and a result of 0, so 0
  // always means failure.
  try {
    auto result = body();
    if (result) return *result;
    report_start_error(error, result.error());
    return 0;
  } catch (...) {
    if (error != nullptr) *error = internal_error_string();
    return 0;
  }
}

// Any exception becomes the internal-error document, so callers get a document or, at worst, NULL.
template <class Body>
char* guarded_document(Body&& body) noexcept {
  try {
    return to_owned_c_string(body());
  } catch (...) {
    return internal_error_string();
  }
}

// Any exception is reported as false, the same as an ordinary refusal.
template <class Body>
bool guarded_bool(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return false;
  }
}

qc::registry::ProtectionCallback callback_of(qc_protect_socket_fn protect, void* context) {
  return qc::registry::ProtectionCallback{protect, context};
}

}  // namespace

extern "C" {

// Fixed interface version; the C test expects 1.
uint32_t qc_abi_version(void) { return 1; }

// Unlike the guarded helpers, a failure here gives NULL rather than an error document.
char* qc_capabilities_json(void) {
  try {
    return to_owned_c_string(qc::core::capabilities_json());
  } catch (...) {
    return nullptr;
  }
}

char* qc_parse_endpoint_json(const char* uri) {
  try {
    if (uri == nullptr) return to_owned_c_string(error_document("invalid_uri", "endpoint URI is empty or malformed"));
    // Scans at most one byte past the limit, so an unterminated or huge string is never read in
    // full; 8192 bytes reach the parser, 8193 give uri_too_long.
    std::size_t len = strnlen(uri, kEndpointUriMax + 1);
    if (len > kEndpointUriMax) {
      return to_owned_c_string(error_document("uri_too_long", "endpoint URI exceeds the maximum size"));
    }
    std::string_view text(uri, len);
    if (!qc::kit::is_utf8(text)) {
      return to_owned_c_string(error_document("invalid_uri", "endpoint URI is empty or malformed"));
    }
    auto parsed = qc::core::parse_endpoint(text);
    if (!parsed) {
      return to_owned_c_string(error_document(parsed.error().code(), parsed.error().message()));
    }
    nlohmann::json doc = {{"endpoint", parsed->summary()}, {"ok", true}};
    return to_owned_c_string(doc.dump());
  } catch (...) {
    return internal_error_string();
  }
}

bool qc_rule_package_validate(const char* path) {
  return guarded_bool([&] {
    // SIZE_MAX - 1 keeps checked_input's max_len + 1 from wrapping to 0, so the length is
    // effectively unbounded while "" is refused.
    auto checked = checked_input(path, 1, SIZE_MAX - 1);
    if (!checked) return false;
    return qc::rulepack::validate_rule_package(*checked);
  });
}

char* qc_runtime_connection_plan_json(const char* profile, const char* smart_pool,
                                      const char* options) {
  return guarded_document([&]() -> std::string {
    auto inputs = check_connection_inputs(profile, smart_pool, options, true);
    if (!inputs) return error_document(qc::ffi::kInvalidConfigurationCode, qc::ffi::kInvalidConfigurationMessage);
    // options is always set here, because takes_options was true.
    auto plan = qc::runtime::connection_plan_json(inputs->profile, inputs->smart_pool, *inputs->options);
    if (!plan) return start_error_document(plan.error());
    return std::move(*plan);
  });
}

char* qc_runtime_profile_plan_json(const char* profile, const char* smart_pool) {
  return guarded_document([&]() -> std::string {
    auto inputs = check_connection_inputs(profile, smart_pool, nullptr, false);
    if (!inputs) return error_document(qc::ffi::kInvalidConfigurationCode, qc::ffi::kInvalidConfigurationMessage);
    auto plan = qc::runtime::profile_plan_json(inputs->profile, inputs->smart_pool);
    if (!plan) return start_error_document(plan.error());
    return std::move(*plan);
  });
}

// Takes ownership of fd on every path: the descriptor is closed on a failed input check, and
// otherwise passed on with the inputs.
uint64_t qc_runtime_start_connection_fd_cancellable(const char* profile, const char* smart_pool,
                                                    const char* options, int fd,
                                                    qc_protect_socket_fn protect, void* context,
                                                    uint64_t cancellation_id, char** error) {
  // Cleared first, so *error is NULL after a success and the caller never frees a stale value.
  clear_error(error);
  return guarded_start(error, [&]() -> qc::Expected<uint64_t, StartError> {
    auto inputs = check_connection_inputs(profile, smart_pool, options, true);
    if (!inputs) {
      close_descriptor(fd);
      return qc::unexpected(StartError::invalid_configuration);
    }
    return qc::registry::start_connection_fd_cancellable(
        inputs->profile, inputs->smart_pool, inputs->options, fd, callback_of(protect, context),
        cancellation_id);
  });
}

uint64_t qc_runtime_start_connection_fd(const char* profile, const char* smart_pool,
                                        const char* options, int fd,
                                        qc_protect_socket_fn protect, void* context,
                                        char** error) {
  // Cancellation id 0 is passed when the caller has none.
  return qc_runtime_start_connection_fd_cancellable(profile, smart_pool, options, fd, protect,
                                                    context, 0, error);
}

uint64_t qc_runtime_start_profile_fd(const char* profile, const char* smart_pool, int fd,
                                     qc_protect_socket_fn protect, void* context, char** error) {
  clear_error(error);
  return guarded_start(error, [&]() -> qc::Expected<uint64_t, StartError> {
    auto inputs = check_connection_inputs(profile, smart_pool, nullptr, false);
    if (!inputs) {
      close_descriptor(fd);
      return qc::unexpected(StartError::invalid_configuration);
    }
    return qc::registry::start_connection_fd_cancellable(inputs->profile, inputs->smart_pool,
                                                         std::nullopt, fd,
                                                         callback_of(protect, context), 0);
  });
}

uint64_t qc_runtime_start_fd(const char* start_config_json, int fd, qc_protect_socket_fn protect,
                             void* context, char** error) {
  clear_error(error);
  return guarded_start(error, [&]() -> qc::Expected<uint64_t, StartError> {
    auto config = checked_input(start_config_json, 1, kStartConfigMax);
    // A negative descriptor is refused like bad configuration.
    if (!config || fd < 0) {
      close_descriptor(fd);
      return qc::unexpected(StartError::invalid_configuration);
    }
    return qc::registry::start_fd(*config, fd, callback_of(protect, context));
  });
}

char* qc_runtime_status_json(uint64_t handle) {
  return guarded_document([&] { return qc::registry::status_json(handle); });
}

bool qc_runtime_set_route_mode(uint64_t handle, const char* mode) {
  return guarded_bool([&] {
    // Minimum length 0: an empty mode passes the check and is left to set_route_mode.
    auto checked = checked_input(mode, 0, SIZE_MAX - 1);
    if (!checked) return false;
    return qc::registry::set_route_mode(handle, *checked);
  });
}

bool qc_runtime_network_changed(uint64_t handle) {
  return guarded_bool([&] { return qc::registry::network_changed(handle); });
}

char* qc_runtime_update_connection(uint64_t handle, const char* profile, const char* smart_pool,
                                   const char* options, uint64_t cancellation_id) {
  return guarded_document([&]() -> std::string {
    // Inputs are checked before the handle is looked up.
    auto inputs = check_connection_inputs(profile, smart_pool, options, true);
    if (!inputs) return error_document(qc::ffi::kInvalidConfigurationCode, qc::ffi::kInvalidConfigurationMessage);
    return qc::registry::update_connection(handle, inputs->profile, inputs->smart_pool,
                                           *inputs->options, cancellation_id);
  });
}

bool qc_runtime_stop(uint64_t handle) {
  return guarded_bool([&] { return qc::registry::stop(handle); });
}

// 0 is the failure value, and the C test checks that a new id is non-zero.
uint64_t qc_start_cancellation_new(void) {
  try {
    return qc::registry::new_start_cancellation();
  } catch (...) {
    return 0;
  }
}

bool qc_start_cancellation_cancel(uint64_t cancellation_id) {
  return guarded_bool([&] { return qc::registry::cancel_start(cancellation_id); });
}

// Returns nothing, so failures are swallowed silently.
void qc_start_cancellation_release(uint64_t cancellation_id) {
  try {
    qc::registry::release_start_cancellation(cancellation_id);
  } catch (...) {
  }
}

// free(NULL) does nothing, so freeing a NULL result is allowed.
void qc_string_free(char* text) { std::free(text); }

}  // extern "C"
