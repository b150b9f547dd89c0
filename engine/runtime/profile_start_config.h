#pragma once
// The single place where connection profile, smart-pool document and
// connection options become a start configuration and its plan. No network
// I/O; the only system access is reading the rule package file's metadata.

#include <optional>
#include <string_view>

#include "kit/expected.h"
#include "runtime/plan.h"
#include "runtime/start_config.h"
#include "runtime/start_error.h"

namespace qc::runtime {

struct ProfileStart {
  StartConfig config;
  ProfilePlan plan;
};

// Fails only with invalid_configuration or unsupported_profile. Without
// options the configuration has no routing. The caller has checked the
// input sizes; an absent smart pool reads like an empty document.
Expected<ProfileStart, StartError> profile_start_config(std::string_view profile,
                                                        std::optional<std::string_view> smart_pool,
                                                        std::optional<std::string_view> options,
                                                        bool require_socket_protection);

}  // namespace qc::runtime
