/*
 * Runs dig and curl inside a test network namespace. resolve_in keeps the final address line of
 * dig's output, and http_get_in passes that address to curl, so the page request never uses the
 * namespace's own resolver.
 */
#include "road-world/namespace_clients.h"

namespace qc::road {

std::string resolve_in(const qc::testing::NetNamespace& ns, const std::string& dns_server, const std::string& name,
                       int tries) {
  std::string out;
  if (ns.run("dig +short +time=3 +tries=" + std::to_string(tries) + " @" + dns_server + " " + name + " A", &out) != 0)
    return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  const auto newline = out.rfind('\n');
  return newline == std::string::npos ? out : out.substr(newline + 1);
}

std::optional<std::string> http_get_in(const qc::testing::NetNamespace& ns, const std::string& dns_server,
                                       const std::string& name, int max_time_s, int dns_tries) {
  const std::string address = resolve_in(ns, dns_server, name, dns_tries);
  if (address.empty()) return std::nullopt;
  std::string body;
  if (ns.run("curl -sS --max-time " + std::to_string(max_time_s) + " --resolve " + name + ":80:" + address +
                 " http://" + name + "/ 2>/dev/null",
             &body) != 0)
    return std::nullopt;
  return body;
}

}  // namespace qc::road
