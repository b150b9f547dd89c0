#pragma once
// The account payload from "/api/app/me": bearer token, fixed headers and the
// device-bound configuration headers, 25 s for the whole exchange; its
// connection arrives sealed and is opened before anyone sees it.

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/backend/http/service_client.h"
#include "app/core/result.h"
#include "app/backend/state/app_state.h"

namespace qv::app::account {

struct AppPayloadError {
  std::string message;
  bool rejected = false;  // the service answered 401
  // The failure for the client log: the message without anything the
  // service sent (its refusal text, the library's quote of its certificate).
  std::string log_text;
};

std::variant<nlohmann::json, AppPayloadError> fetch_app_payload_checked(const http::ServiceClient& client,
                                                                        const std::string& token);
quorvelin_core::Result<nlohmann::json> fetch_app_payload(const http::ServiceClient& client,
                                                            const std::string& token);

// The page's copy of a payload, through AppState::prepare_for_display.
nlohmann::json app_payload_for_display(AppState& state, const std::optional<std::string>& selected_line_id,
                                       const nlohmann::json& payload, bool force_latency_probe);

}  // namespace qv::app::account
