#pragma once
// The state behind the split DNS of one connection: fake IPv4 addresses from
// 198.18.0.0/15 for proxied names, the resolvers ordinary questions go to,
// and the real addresses learnt from their answers. Shared between the DNS
// handlers and the routed outbound; safe to use from several threads.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "contract/socket_protector.h"
#include "dns/dns_error.h"
#include "dns/dns_message.h"
#include "dns/dns_state.h"
#include "kit/expected.h"
#include "policy/policy_router.h"

namespace qc::dns {

using Resolver = boost::asio::ip::udp::endpoint;
using ResolverList = std::vector<Resolver>;

class DnsEngine;
using SharedDnsEngine = std::shared_ptr<DnsEngine>;

class DnsEngine {
 public:
  static constexpr std::size_t kMaxResolvers = 4;
  static constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::seconds(30);

  // resolvers: 1 to 4. timeout: the connection's connect time-out; the engine
  // uses min(timeout, 30 s) per resolver exchange, so a valid longer connect
  // time-out never fails a start here. Zero, or protection required without a
  // protector, is BadConfig.
  static Expected<SharedDnsEngine, DnsError> create(policy::SharedPolicyRouter router, ResolverList resolvers,
                                                    std::chrono::nanoseconds timeout,
                                                    contract::SharedSocketProtector protector,
                                                    bool require_protection);

  // The fake address of a name (the question's lower-case name); BadMessage
  // when the name is not acceptable as a host.
  Expected<boost::asio::ip::address_v4, DnsError> fake_ip_for(const std::string& name);
  // The name a fake or learnt address stands for.
  std::optional<std::string> domain_for(const boost::asio::ip::address& address);
  // Records the A and AAAA answers of a resolver response under the asked name.
  Expected<void, DnsError> remember_answers(const std::string& name, ByteView response);

  void replace_router(policy::SharedPolicyRouter router);
  policy::SharedPolicyRouter router() const;
  // 1 to 4 entries, else BadConfig and the current list stays.
  Expected<void, DnsError> replace_resolvers(ResolverList resolvers);
  ResolverList local_resolvers() const;
  std::shared_ptr<const ResolverList> resolver_snapshot() const;

  std::chrono::nanoseconds timeout() const noexcept { return timeout_; }
  const contract::SharedSocketProtector& protector() const noexcept { return protector_; }

  // SERVFAIL for a query that parses; its parse error otherwise.
  static Expected<Bytes, DnsError> failure_response(ByteView query);

  // The answer to one DNS message from the tunnel (both transports): a fake
  // A record, an empty answer, or the resolvers' answer relayed.
  boost::asio::awaitable<Expected<Bytes, DnsError>> handle_query(Bytes query);
  // Forwards to the current resolvers in order, each once; the first answer
  // wins. The query goes out with a fresh random ID and the answer comes back
  // with the client's.
  boost::asio::awaitable<Expected<Bytes, DnsError>> exchange_local(ByteView query);

  // For tests of the state rules.
  std::size_t fake_count() const;

 private:
  DnsEngine() = default;

  std::chrono::nanoseconds timeout_{};
  contract::SharedSocketProtector protector_;
  bool require_protection_ = false;

  mutable std::shared_mutex router_lock_;
  policy::SharedPolicyRouter router_;
  mutable std::shared_mutex resolver_lock_;
  std::shared_ptr<const ResolverList> resolvers_;
  mutable std::mutex state_lock_;
  DnsState state_;
};

}  // namespace qc::dns
