/*
 * Builds the context that candidate preparations share from a start configuration, and turns
 * configured DNS server texts into resolver endpoints.
 */
#include "prepare/preparation_context.h"

#include <boost/asio/ip/address.hpp>

namespace qc::prepare {

CandidatePreparationContext CandidatePreparationContext::make(const runtime::StartConfig& config,
                                                              std::vector<boost::asio::ip::udp::endpoint> dns_servers,
                                                              contract::TimeoutPolicy timeout,
                                                              contract::SharedSocketProtector protector) {
  // The permits member keeps its default of kMaxConcurrentPreparations.
  return CandidatePreparationContext{
      .dns_servers = std::move(dns_servers),
      .verification = config.verification,
      .required_exit_country = std::nullopt,
      .client = outbounds::ClientSettings::of(config, timeout, std::move(protector))};
}

std::vector<boost::asio::ip::udp::endpoint> dns_endpoints(const std::vector<std::string>& servers) {
  std::vector<boost::asio::ip::udp::endpoint> endpoints;
  for (const auto& text : servers) {
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(text, error);
    // A text that does not parse is skipped without failing; for example "::1" becomes [::1]:53.
    if (!error) endpoints.emplace_back(address, 53);
  }
  return endpoints;
}

}  // namespace qc::prepare
