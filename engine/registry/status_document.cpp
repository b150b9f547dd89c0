/*
 * Builds the JSON status document of a registered connection and serializes it to text.
 * status_json finds the entry, then reads the phase and error, a copy of the identity and a
 * snapshot of the tunnel counters, using empty defaults when the identity slot or the diagnostics
 * are absent. pools_json and reselect_json render each pool's members and the main members'
 * reselection reading from snapshots of those members. A handle that is not registered gets the
 * invalid-handle document, whose "ok" is false, instead of a status.
 */
#include "registry/status_document.h"

#include "registry/connections.h"
#include "registry/runtime_entry.h"

namespace qc::registry {
namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Clamps to 0 when at_ms is later than now_ms, which keeps the unsigned subtraction from wrapping;
// otherwise whole seconds, truncated, so now 10500 and at 3000 give 7.
json seconds_ago(std::uint64_t now_ms, std::uint64_t at_ms) { return now_ms < at_ms ? 0 : (now_ms - at_ms) / 1000; }

// Gives null when the index is not a position in the list, for example index 3 in a list of two
// members.
json member_id_at(const std::vector<runtime::CandidateIdentity>& members, std::uint64_t index) {
  return index < members.size() ? json(members[index].candidate_id) : json(nullptr);
}

// Names go by position, so 0 is "off" and 3 is "any"; 4 or above gives null.
json scope_name(std::uint8_t scope) {
  static constexpr const char* kNames[] = {"off", "egress", "country", "any"};
  return scope < 4 ? json(kNames[scope]) : json(nullptr);
}

// The final return covers a value outside the four listed phases, which is reported as "failed".
std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::starting: return "starting";
    case Phase::running: return "running";
    case Phase::failed: return "failed";
    case Phase::stopped: return "stopped";
  }
  return "failed";
}

}  // namespace

std::string invalid_handle_document() {
  return json{{"error", {{"code", "invalid_handle"}, {"message", "QuorCore runtime handle is invalid"}}}, {"ok", false}}
      .dump();
}

// The country code is null when the candidate has none; the two ids are always written.
json candidate_json(const runtime::CandidateIdentity& candidate) {
  return json{{"candidateId", candidate.candidate_id},
              {"egressId", candidate.egress_id},
              {"exitCountryCode", optional_text(candidate.exit_country_code)}};
}

// Each pool is snapshotted once, so its candidate list and its active fields come from the same
// reading; a pool without members gives an empty list and null active fields.
json pools_json(const runtime::RuntimeIdentity& identity) {
  json pools = json::array();
  for (const auto& pool : identity.pools) {
    runtime::MembersSnapshot snapshot;
    if (pool.members) snapshot = pool.members->snapshot();
    json candidates = json::array();
    for (const auto& member : snapshot.members) candidates.push_back(candidate_json(member));
    const auto& active = snapshot.active;
    pools.push_back(json{{"candidateId", active ? json(active->candidate_id) : json(nullptr)},
                         {"candidates", std::move(candidates)},
                         {"default", pool.is_default},
                         {"egressId", active ? json(active->egress_id) : json(nullptr)},
                         {"exitCountryCode", active ? optional_text(active->exit_country_code) : json(nullptr)},
                         {"tag", pool.tag}});
  }
  return pools;
}

// status_json turns the empty result, given when there is no router, into a null "routeMode".
std::optional<std::string> route_mode_name(const policy::SharedPolicyRouter& router) {
  if (!router) return std::nullopt;
  return std::string(policy::route_mode_text(router->route_mode()));
}

// The reading and the snapshot come from two separate calls, so the last switch's from and to
// indices are resolved against the snapshot's member list and become null when they fall outside
// it.
json reselect_json(const runtime::PoolMembersView& members) {
  const runtime::ReselectReading reading = members.reselect_reading();
  const runtime::MembersSnapshot snapshot = members.snapshot();
  json last_switch = nullptr;
  if (reading.last_switch) {
    last_switch = json{{"from", member_id_at(snapshot.members, reading.last_switch->from)},
                       {"secondsAgo", seconds_ago(reading.now_ms, reading.last_switch->at_ms)},
                       {"to", member_id_at(snapshot.members, reading.last_switch->to)}};
  }
  // "lastProbeSecondsAgo" is null when no probe time was recorded, even if "lastProbe" has text.
  return json{{"lastProbe", optional_text(reading.last_probe)},
              {"lastProbeSecondsAgo",
               reading.last_probe_ms ? seconds_ago(reading.now_ms, *reading.last_probe_ms) : json(nullptr)},
              {"lastSwitch", std::move(last_switch)},
              {"scope", scope_name(reading.scope)},
              {"switches", reading.switches}};
}

// Each source is read once up front, and every field below is taken from those copies rather than
// from the live entry.
std::string status_json(std::uint64_t handle) {
  SharedEntry entry = find_entry(handle);
  if (!entry) return invalid_handle_document();
  const RuntimeStatus::Reading status = entry->status->read();
  const runtime::RuntimeIdentity identity = entry->identity ? entry->identity->copy() : runtime::RuntimeIdentity{};
  const std::optional<runtime::CandidateIdentity> active = identity.active();
  const tun::TunDiagnosticsSnapshot counters =
      entry->diagnostics ? entry->diagnostics->snapshot() : tun::TunDiagnosticsSnapshot{};

  // Stays null unless the status carries a start error, which is then given as code and message.
  json error = nullptr;
  if (status.error) {
    error = json{{"code", runtime::start_error_code(*status.error)},
                 {"message", runtime::start_error_message(*status.error)}};
  }
  const auto route_mode = route_mode_name(identity.policy_router);
  // "ok" is true for every registered handle, including a failed one; "running" is derived from
  // the phase alone.
  json document{
      {"candidateId", active ? json(active->candidate_id) : json(nullptr)},
      {"dataPlaneFailure", optional_text(counters.data_plane_failure)},
      {"dataPlaneRestarts", counters.data_plane_restarts},
      {"egressId", active ? json(active->egress_id) : json(nullptr)},
      {"engine", "quorcore"},
      {"error", std::move(error)},
      {"exitCountryCode", active ? optional_text(active->exit_country_code) : json(nullptr)},
      {"generation", identity.generation},
      {"handle", handle},
      {"lastTcpSessionError", optional_text(counters.last_tcp_session_error)},
      {"mainExitCountryCode", optional_text(identity.main_exit_country_code)},
      {"networkChanges", entry->network_changes_applied.load()},
      {"ok", true},
      {"phase", phase_name(status.phase)},
      {"pools", pools_json(identity)},
      {"reselect", identity.members ? reselect_json(*identity.members) : json(nullptr)},
      {"routeMode", optional_text(route_mode)},
      {"running", status.phase == Phase::running},
      {"tcpAdmissionDrops", counters.tcp_admission_drops},
      {"tcpIdleExpirations", counters.tcp_idle_expirations},
      {"tcpNetworkResets", counters.tcp_network_resets},
      {"tcpOrphanedAfterResponse", counters.tcp_orphaned_after_response},
      {"tcpPeerClosedSessions", counters.tcp_peer_closed_sessions},
      {"tcpPolicyBlocks", counters.tcp_policy_blocks},
      {"tcpResetsAfterResponse", counters.tcp_resets_after_response},
      {"tcpSessionFailures", counters.tcp_session_failures},
      {"udpFlowErrors", counters.udp_flow_errors},
      {"udpNetworkResets", counters.udp_network_resets},
      {"udpPacketDrops", counters.udp_packet_drops},
  };
  return document.dump();
}

}  // namespace qc::registry
