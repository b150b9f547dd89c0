#pragma once
// The checks of the network diagnostic. Each answers one result object and
// never fails: every failure becomes the object's "ok" false with a reason.
//  - probe_service: reachability of one web target (head only, 3 s), with the
//    rule trace of its URL;
//  - authoritative_dns_leak_observation: the service hands out a test domain,
//    the system resolver looks it up, the service reports which resolver asked;
//  - pqs05_dns_observation: the egress address the service sees;
//  - probe_doh_json: whether a DNS-over-HTTPS resolver answers a JSON query.

#include <string>

#include <nlohmann/json.hpp>

#include "app/backend/http/service_client.h"

namespace qv::app::diagnostics {

nlohmann::json probe_service(const http::ClientSettings& client, const std::string& group, const std::string& name,
                             const std::string& url, const std::string& route_mode);

// `client.origin` is the service origin.
nlohmann::json authoritative_dns_leak_observation(const http::ClientSettings& client);
nlohmann::json pqs05_dns_observation(const http::ClientSettings& client);
nlohmann::json probe_doh_json(const std::string& name, const std::string& url, const http::ClientSettings& client);

}  // namespace qv::app::diagnostics
