/*
 * Builds the fixed request headers of the service API as Header values; platform word, app token
 * and app version come from the build settings, while the bearer token and idempotency key are
 * passed in by the caller.
 */
#pragma once
// The fixed headers of the service API, by name and value.

#include <string>
#include <string_view>

#include "app/backend/http/build_settings.h"
#include "app/backend/http/service_client.h"

namespace qv::app::http {

inline Header authorization_header(std::string_view token) {
  return {"authorization", "Bearer " + std::string(token)};
}
inline Header platform_header() { return {"x-pqs05-platform", std::string(build::kPlatformWord)}; }
inline Header app_token_header() { return {"x-pqs05-app-token", std::string(build::app_token())}; }
inline Header app_version_header() { return {"x-pqs05-app-version", std::string(build::kAppVersion)}; }
inline Header idempotency_key_header(std::string_view key) { return {"Idempotency-Key", std::string(key)}; }

}  // namespace qv::app::http
