/*
 * Fetches the update manifest with the shared client and turns it into the page's answer: a
 * failure carrying the transport text when no response came, a bare failure on a non-success
 * status, otherwise the manifest with the running version and the helpers' verdicts.
 */
#include "app/backend/updates/update_check.h"

#include "app/backend/updates/version.h"

namespace qv::app::updates {

BridgeResponse run_update_check(AppState &state, const UpdatePolicy &policy) {
  http::Request request;
  request.path = kManifestPath;  // no token or session header: the manifest is public
  http::Exchange exchange = state.http.send(request);
  if (!exchange.response) return fail("检查更新失败：" + exchange.transport_error);
  const http::Response &response = *exchange.response;
  if (!response.success()) return fail("检查更新失败");
  const nlohmann::json &manifest = response.body;  // {} when the body is not JSON
  auto version = manifest.find("version");
  // A missing or non-string version gives an empty latestVersion, while both verdicts are still
  // judged from the whole manifest.
  nlohmann::json answer = {
      {"available", update_available_for_version(kRunningVersion, manifest, policy.allowed_domains)},
      {"currentVersion", kRunningVersion},
      {"forceUpdate", force_update_required(kRunningVersion, manifest, policy.allowed_domains)},
      {"latestVersion", version != manifest.end() && version->is_string() ? version->get<std::string>() : ""},
      {"manifest", manifest},
  };
  return data("更新清单已读取", std::move(answer));
}

}  // namespace qv::app::updates
