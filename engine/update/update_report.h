#pragma once
// What an installed update changed, and the report document built from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime_identity.h"

namespace qc::update {

struct Changes {
  std::vector<std::string> reused;
  std::vector<std::string> verified;
  std::vector<std::string> dropped;  // in the order their verifications finished
  std::vector<std::string> removed;
  std::uint64_t closed_tcp_sessions = 0;
  std::uint64_t closed_udp_flows = 0;
  bool rule_package_updated = false;
};

struct ReportInputs {
  std::uint64_t handle = 0;
  std::uint64_t generation = 0;
  // The main pool's member at its active index; absent beyond the list.
  std::optional<runtime::CandidateIdentity> active;
  std::optional<std::string> main_exit_country_code;
  nlohmann::json pools = nlohmann::json::array();  // the status document's per-pool objects
  std::string_view route_mode = "rule";            // "rule" or "global"
};

nlohmann::json report_json(const ReportInputs& inputs, const Changes& changes);
// Compact text with keys in ascending order.
std::string report_text(const nlohmann::json& report);

}  // namespace qc::update
