#pragma once
// The account state as the page sees it: every line with its local latency,
// a country code and rank, the line shown as recommended or selected, and no
// endpoint detail or credential of any line. The cached account state in the
// session is never shaped; only the copy handed to the page is.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/backend/lines/local_latencies.h"
#include "app/backend/state/app_state.h"

namespace qv::app::lines {

// Removes "uriProfile" and "connectUri" from "connection" and the endpoint keys
// ("connectUri", "provider", "protocol", "host", "port", "endpoint",
// "serverName", "uuid", "publicKey", "shortId", "transport", "password") from
// every line object. A payload without an object "connection" is unchanged.
nlohmann::json sanitize_app_payload_for_display(nlohmann::json payload);

// Adds "countryCode" and "countryRank" to every line object, and
// "recommendedLineId", "recommendedLineName" and "clientSelectedLineId" (when
// the remembered line is still usable) to "connection".
nlohmann::json apply_display_line_selection(nlohmann::json payload, const std::optional<std::string>& selected_line_id);

// The country code of one line: its own two-letter "countryCode", else the
// first keyword row found in its name, region and provider; empty when none.
std::string display_country_code(const nlohmann::json& line);

// Latencies, then selection, then sanitising (the probes and the usability
// test need the endpoint keys). `connected` is the helper's connected flag.
// Never fails: when the latency job cannot run, the sanitised payload alone.
nlohmann::json app_payload_for_display(const std::optional<std::string>& selected_line_id,
                                       const nlohmann::json& payload, bool force_probe, bool connected,
                                       const LatencyProbeOptions& options = {});

// Sets AppState::prepare_for_display to app_payload_for_display, once at
// start-up. `connected` reads the connected flag the daemon last reported.
void install_display_preparation(AppState& state, std::function<bool()> connected);

// Stores a new AI-service exit country in the cached account state's
// "connection" after the service accepted it.
void remember_ai_egress(AppState& state, const std::optional<nlohmann::json>& ai_egress);

}  // namespace qv::app::lines
