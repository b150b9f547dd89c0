#pragma once
// The status document of a registered connection.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "policy/policy_router.h"
#include "runtime/runtime_identity.h"

namespace qc::registry {

// The answer for a handle that is not registered.
std::string invalid_handle_document();

nlohmann::json candidate_json(const runtime::CandidateIdentity& candidate);
nlohmann::json pools_json(const runtime::RuntimeIdentity& identity);
// "global" or "rule" after the router's mode; nothing without a router.
std::optional<std::string> route_mode_name(const policy::SharedPolicyRouter& router);
// The reselection object of a pool's members.
nlohmann::json reselect_json(const runtime::PoolMembersView& members);

}  // namespace qc::registry
