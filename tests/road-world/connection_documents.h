#pragma once
// The documents a connection on the road starts from: the profile naming the
// candidates and the smart pool with the road's time limits and egress check.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qc::road {

// "#quorvelin-candidate=<id>" and the endpoint URI, two lines per candidate,
// in the order given.
std::string candidate_profile(const std::vector<std::pair<std::string, std::string>>& ids_and_uris);

// A smart pool of `pools` (a JSON array) whose egress check asks trace.test
// and whose tunnel sends DNS to `dns_server`; `network_change` is left out
// when null.
nlohmann::json smart_pool_document(const nlohmann::json& pools, const std::string& dns_server,
                                   std::uint64_t startup_wait_ms, const nlohmann::json& network_change = nullptr);

}  // namespace qc::road
