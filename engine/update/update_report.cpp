/*
 * Flattens an installed update's inputs and changes into one JSON object and renders it as text.
 * Absent values become JSON null rather than missing keys, so every report carries the same set of
 * keys. "ok" is always true, and "engine" is a fixed name.
 */
#include "update/update_report.h"

namespace qc::update {
namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json report_json(const ReportInputs& in, const Changes& changes) {
  const auto& active = in.active;
  nlohmann::json doc = nlohmann::json::object();
  // With no active candidate, candidateId, egressId and exitCountryCode all become null together.
  doc["candidateId"] = active ? nlohmann::json(active->candidate_id) : nlohmann::json(nullptr);
  doc["closedTcpSessions"] = changes.closed_tcp_sessions;
  doc["closedUdpFlows"] = changes.closed_udp_flows;
  doc["droppedPools"] = changes.dropped;
  doc["egressId"] = active ? nlohmann::json(active->egress_id) : nlohmann::json(nullptr);
  doc["engine"] = "quorcore";
  doc["exitCountryCode"] = active ? optional_text(active->exit_country_code) : nullptr;
  doc["generation"] = in.generation;
  doc["handle"] = in.handle;
  doc["mainExitCountryCode"] = optional_text(in.main_exit_country_code);
  doc["ok"] = true;
  doc["pools"] = in.pools;
  doc["removedPools"] = changes.removed;
  doc["reusedPools"] = changes.reused;
  doc["routeMode"] = in.route_mode;
  doc["rulePackageUpdated"] = changes.rule_package_updated;
  doc["verifiedPools"] = changes.verified;
  return doc;
}

std::string report_text(const nlohmann::json& report) {
  // Indent -1 gives a single line. The replace handler substitutes invalid UTF-8 in strings
  // instead of throwing.
  return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qc::update
