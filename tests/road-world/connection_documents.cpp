/*
 * Builds test configuration documents: a candidate profile text and the smart-pool JSON, with
 * fixed timeouts and the trace.test verification target.
 */
#include "road-world/connection_documents.h"

namespace qc::road {

std::string candidate_profile(const std::vector<std::pair<std::string, std::string>>& ids_and_uris) {
  std::string text;
  // Example: {"a", uri} gives "#quorvelin-candidate=a\n" followed by the URI and a newline.
  for (const auto& [id, uri] : ids_and_uris) text += "#quorvelin-candidate=" + id + "\n" + uri + "\n";
  return text;
}

nlohmann::json smart_pool_document(const nlohmann::json& pools, const std::string& dns_server,
                                   std::uint64_t startup_wait_ms, const nlohmann::json& network_change) {
  nlohmann::json doc;
  doc["quorCore"] = {{"startupWaitMs", startup_wait_ms},
                     {"timeout", {{"connectMs", 3000}, {"handshakeMs", 3000}, {"idleMs", 60000}}},
                     {"verification", {{"host", "trace.test"}, {"port", 80}, {"path", "/cdn-cgi/trace"}}},
                     {"tun", {{"dnsServers", {dns_server}}}}};
  // Left out entirely when null, rather than written as a JSON null.
  if (!network_change.is_null()) doc["quorCore"]["networkChange"] = network_change;
  doc["selectorTag"] = "main";
  doc["probeUrls"] = {"https://probe.test/"};
  doc["pools"] = pools;
  return doc;
}

}  // namespace qc::road
