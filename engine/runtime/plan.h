#pragma once
// The connection plan: what the engine would start with, computed from the
// same inputs as a start without starting anything, and its JSON documents.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint.h"
#include "kit/expected.h"
#include "runtime/reselect_settings.h"
#include "runtime/start_error.h"

namespace qc::runtime {

// The tunnel settings the daemon applies to its tunnel interface.
struct SystemTunPlan {
  std::uint64_t mtu = 0;
  std::string ipv4_address;
  std::uint8_t ipv4_prefix = 0;
  std::vector<std::string> dns_servers;

  friend bool operator==(const SystemTunPlan&, const SystemTunPlan&) = default;
};

// The reselection settings as the plan reports them.
using ReselectSummary = ReselectSettings;

struct ProfilePlan {
  std::string candidate_id;
  std::string egress_id;
  core::EndpointSummary endpoint;
  SystemTunPlan tun;
  ReselectSummary reselect;
};

// {"ok":true,"plan":{...}} or the engine error object of the failure; compact,
// keys in ascending byte order. Socket protection is not required.
Expected<std::string, StartError> connection_plan_json(std::string_view profile,
                                                       std::optional<std::string_view> smart_pool,
                                                       std::string_view options);
Expected<std::string, StartError> profile_plan_json(std::string_view profile,
                                                    std::optional<std::string_view> smart_pool);

// The typed plan; socket protection required.
Expected<ProfilePlan, StartError> connection_plan(std::string_view profile, std::optional<std::string_view> smart_pool,
                                                  std::string_view options);

// Document writers.
std::string plan_document(const ProfilePlan& plan);
// {"error":{"code":...,"message":...},"ok":false}
std::string start_error_document(StartError error);

}  // namespace qc::runtime
