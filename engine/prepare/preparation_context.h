#pragma once
// What every candidate of one pool is prepared with. Each preparation gets
// its own copy: texts and lists are copied, the protector and the permits are
// shared.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "contract/socket_protector.h"
#include "contract/timeout_policy.h"
#include "kit/semaphore.h"
#include "outbounds/client_settings.h"
#include "runtime/candidate_race.h"
#include "runtime/start_config.h"

namespace qc::prepare {

struct CandidatePreparationContext {
  // Resolvers asked for server host names, in order; only the first four are used.
  std::vector<boost::asio::ip::udp::endpoint> dns_servers;
  // The egress check's target; absent: no check.
  std::optional<runtime::VerificationConfig> verification;
  // Two letters a prepared candidate must exit in; absent unless a pool's
  // verification sets it.
  std::optional<std::string> required_exit_country;
  // Time-outs, protector and protocol settings every client is built with;
  // the time-outs and protector also serve the bootstrap DNS exchanges.
  outbounds::ClientSettings client;
  // Shared by every copy: bounds the preparations of one connection that hold
  // sockets at once.
  kit::Semaphore permits{runtime::kMaxConcurrentPreparations};

  // The required exit country is absent. Cannot fail.
  static CandidatePreparationContext make(const runtime::StartConfig& config,
                                          std::vector<boost::asio::ip::udp::endpoint> dns_servers,
                                          contract::TimeoutPolicy timeout,
                                          contract::SharedSocketProtector protector);
};

// The configuration's DNS server texts (already valid addresses) as port-53 endpoints.
std::vector<boost::asio::ip::udp::endpoint> dns_endpoints(const std::vector<std::string>& servers);

}  // namespace qc::prepare
