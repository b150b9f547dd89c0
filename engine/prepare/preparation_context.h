#pragma once
// What every candidate of one pool is prepared with. Each preparation gets
// its own copy: texts and lists are copied, the protector and the permits are
// shared.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "contract/socket_protector.h"
#include "contract/timeout_policy.h"
#include "kit/semaphore.h"
#include "outbounds/trust_anchors.h"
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
  contract::TimeoutPolicy timeout;
  std::uint64_t receive_bandwidth_bps = 0;
  std::uint64_t initial_padding_bytes = 0;
  contract::SharedSocketProtector socket_protector;
  bool require_socket_protection = false;
  std::array<std::uint8_t, 3> reality_client_version{26, 3, 27};
  // Roots of the clients' web-PKI decisions (a REALITY cover site, a
  // Hysteria 2 server without pins): the platform's; tests put their own CA here.
  reality::RootStore reality_trust_anchors = reality::public_roots();
  std::shared_ptr<const hysteria2::TrustAnchors> hysteria2_trust_anchors;  // null: built-in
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
