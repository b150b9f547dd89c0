#pragma once
// The network availability diagnostic: whether the tunnel is in place, which
// of thirteen well-known sites answer (concurrently, 3 s each, each with its
// rule trace), the DNS-leak, egress and DNS-over-HTTPS checks (one after
// another), and a grade. Changes nothing; always answers one report.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/backend/diagnostics/diagnostic_targets.h"
#include "app/backend/diagnostics/tun_interface.h"
#include "app/backend/http/service_client.h"

namespace qv::app::diagnostics {

struct DiagnosticInputs {
  http::ClientSettings client;  // its origin is the service origin
  DiagnosticTargets targets = default_diagnostic_targets();
  std::function<bool()> connected;
  std::function<std::string()> route_mode;  // "rule" or "global", read under the session lock
  std::function<std::optional<std::string>()> tun_interface = tun_interface_name_default();

  static std::function<std::optional<std::string>()> tun_interface_name_default();
};

// "level" and "conclusion" for the connected flag and the probe counts.
std::pair<std::string, std::string> diagnostic_grade(bool connected, std::uint64_t ok, std::uint64_t total);

// Every probe concurrently, results in target order; a probe that faults gives none.
nlohmann::json run_probe_phase(const http::ClientSettings& client, const std::vector<ProbeTarget>& targets,
                               const std::string& route_mode);

nlohmann::json run_network_diagnostic(const DiagnosticInputs& inputs);

}  // namespace qv::app::diagnostics
