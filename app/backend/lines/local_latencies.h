#pragma once
// The latency the page shows for each line, measured on this computer: the
// time a TCP connection to the line's entry takes to open. While the tunnel is
// connected (and no test was forced) the remembered measurements are shown
// instead, since a measurement would travel through the tunnel. CDN entries
// are never measured: they show the service's latency as a reference.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/backend/http/service_client.h"
#include "app/backend/lines/latency_cache.h"

namespace qv::app::lines {

struct LatencyProbeOptions {
  std::chrono::milliseconds connect_timeout{1800};
  // Lines measured at the same time; the rest wait for a free slot.
  std::size_t max_in_flight = 64;
  // Null: the process-wide cache.
  LocalLatencyCache* cache = nullptr;
  // Receives the samples of a measuring pass; empty: posted to the service in
  // the background with `report_client` (none: the service's own settings).
  std::function<void(nlohmann::json samples)> report;
  std::optional<http::ClientSettings> report_client;
};

// Writes "pingMs", "cloudPingMs", "localPingMs", "latencySource",
// "latencyLabel" and, as they apply, "latencyStatus", "latencyError" and
// "statusLabel" into every line object of "/connection/lines". Blocks for the
// measurements; throws only when a probe thread cannot be started.
nlohmann::json enrich_app_payload_with_local_latencies(nlohmann::json payload, bool force_probe, bool connected,
                                                       const LatencyProbeOptions& options = {});

// Rewrites the latency keys of a CDN line from the service's own value.
void set_server_latency_reference(nlohmann::json& line);

}  // namespace qv::app::lines
