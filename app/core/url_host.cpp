/*
 * Runs the shared URL parser and keeps its host and port, rejecting results without a non-empty
 * host.
 */
#include "app/core/url_host.h"

#include "core/url.h"

namespace quorvelin_core::url {

std::optional<UrlHost> parse_url_host(std::string_view text) {
  auto parsed = qc::core::parse_url(text);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  return UrlHost{*parsed->host, parsed->port};
}

}  // namespace quorvelin_core::url
