#pragma once
// The report of a measuring pass to the service: one sample per measured line
// (successes between 1 and 10000 ms, failures only while the active smart-pool
// policy asks for them), posted in the background by a client of its own that
// follows the system's proxy settings, with an 8-second limit.
// The answer and every error are dropped; nothing is retried or logged.

#include <optional>

#include <nlohmann/json.hpp>

#include "app/backend/http/service_client.h"

namespace qv::app::lines {

// The samples of the lines of an enriched payload.
nlohmann::json probe_report_samples(const nlohmann::json& lines, bool report_failures);

// Posts {"samples": samples} to "/api/app/probe-report" and waits for the end.
// `client` none: the service's own settings.
void report_local_latencies(const nlohmann::json& samples, const std::optional<http::ClientSettings>& client);

// The same on a thread of its own, not awaited.
void start_report_local_latencies(nlohmann::json samples, std::optional<http::ClientSettings> client);

}  // namespace qv::app::lines
