/*
 * Implements the per-connection DNS engine. handle_query parses one question and answers AAAA
 * questions with an empty reply. It also gives an empty reply to SVCB and HTTPS questions, and a
 * fake address from DnsState to A questions, when the router's dns_action holds for the name.
 * Every other question goes through exchange_local, and the addresses in the answer are recorded
 * so domain_for can map fake and real addresses back to names. Router, resolver list and DnsState
 * each have their own lock. The router and resolver list are replaced by swapping shared pointers,
 * so a query in progress keeps the ones it took.
 */
#include "dns/dns_engine.h"

#include <sys/random.h>

#include "contract/host.h"
#include "dns/dns_exchange.h"

namespace qc::dns {
namespace {

std::uint16_t random_query_id() {
  std::uint16_t id = 0;
  // Retries until getrandom fills both bytes, so a short read or an interrupted call never yields
  // a partly random ID.
  while (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
  }
  return id;
}

}  // namespace

Expected<SharedDnsEngine, DnsError> DnsEngine::create(policy::SharedPolicyRouter router, ResolverList resolvers,
                                                      std::chrono::nanoseconds timeout,
                                                      contract::SharedSocketProtector protector,
                                                      bool require_protection) {
  // The same 1-to-kMaxResolvers rule is applied again in replace_resolvers, so the list is never
  // empty once the engine exists.
  if (resolvers.empty() || resolvers.size() > kMaxResolvers) return unexpected(DnsError::BadConfig);
  if (timeout <= std::chrono::nanoseconds::zero()) return unexpected(DnsError::BadConfig);
  if (require_protection && !protector) return unexpected(DnsError::BadConfig);
  if (!router) return unexpected(DnsError::BadConfig);
  SharedDnsEngine engine(new DnsEngine());
  // A longer valid time-out is clamped rather than rejected; for example, 45 s becomes 30 s per
  // resolver exchange.
  engine->timeout_ = std::min(timeout, kMaxTimeout);
  engine->protector_ = std::move(protector);
  engine->require_protection_ = require_protection;
  engine->router_ = std::move(router);
  // Held as a pointer to a const list so snapshots taken by running exchanges stay valid after
  // replace_resolvers swaps in a new one.
  engine->resolvers_ = std::make_shared<const ResolverList>(std::move(resolvers));
  return engine;
}

Expected<boost::asio::ip::address_v4, DnsError> DnsEngine::fake_ip_for(const std::string& name) {
  // The name is checked before the state lock is taken, so DnsState, which does not validate
  // names, only ever receives accepted hosts.
  if (!contract::Host::parse(name)) return unexpected(DnsError::BadMessage);
  const auto now = DnsState::Clock::now();
  const std::lock_guard lock(state_lock_);
  return state_.fake_ip_for(name, now);
}

std::optional<std::string> DnsEngine::domain_for(const boost::asio::ip::address& address) {
  const auto now = DnsState::Clock::now();
  const std::lock_guard lock(state_lock_);
  return state_.domain_for(address, now);
}

Expected<void, DnsError> DnsEngine::remember_answers(const std::string& name, ByteView response) {
  auto answers = address_answers(response);
  if (!answers) return unexpected(answers.error());
  const auto now = DnsState::Clock::now();
  const std::lock_guard lock(state_lock_);
  state_.remember(name, *answers, now);
  return {};
}

std::size_t DnsEngine::fake_count() const {
  const std::lock_guard lock(state_lock_);
  return state_.fake_count();
}

void DnsEngine::replace_router(policy::SharedPolicyRouter router) {
  policy::SharedPolicyRouter old;
  {
    const std::unique_lock lock(router_lock_);
    // The previous router is moved into old and released after the lock scope ends, so its
    // destruction never runs while router_lock_ is held.
    old = std::exchange(router_, std::move(router));
  }
}

policy::SharedPolicyRouter DnsEngine::router() const {
  const std::shared_lock lock(router_lock_);
  return router_;
}

Expected<void, DnsError> DnsEngine::replace_resolvers(ResolverList resolvers) {
  if (resolvers.empty() || resolvers.size() > kMaxResolvers) return unexpected(DnsError::BadConfig);
  auto list = std::make_shared<const ResolverList>(std::move(resolvers));
  const std::unique_lock lock(resolver_lock_);
  resolvers_.swap(list);
  return {};
}

std::shared_ptr<const ResolverList> DnsEngine::resolver_snapshot() const {
  const std::shared_lock lock(resolver_lock_);
  return resolvers_;
}

ResolverList DnsEngine::local_resolvers() const { return *resolver_snapshot(); }

Expected<Bytes, DnsError> DnsEngine::failure_response(ByteView query) {
  auto parsed = ParsedQuery::parse(query);
  if (!parsed) return unexpected(parsed.error());
  return servfail_response(query, *parsed);
}

boost::asio::awaitable<Expected<Bytes, DnsError>> DnsEngine::handle_query(Bytes query) {
  if (query.empty() || query.size() > 65'535) co_return unexpected(DnsError::BadMessage);
  // Taking the router once means a replace_router during this query cannot give different
  // decisions for the same question.
  const policy::SharedPolicyRouter current = router();  // one router for the whole question
  auto parsed = ParsedQuery::parse(query);
  if (!parsed) co_return unexpected(parsed.error());
  switch (parsed->qtype) {
    case kTypeSVCB:
    case kTypeHTTPS:
      // If dns_action does not hold, break falls through to forwarding, so these types reach the
      // resolvers.
      if (current->dns_action(parsed->name, true)) co_return empty_response(query, *parsed);
      break;
    case kTypeAAAA:
      co_return empty_response(query, *parsed);  // never forwarded: the tunnel is IPv4 only
    case kTypeA:
      if (current->dns_action(parsed->name, true)) {
        auto fake = fake_ip_for(parsed->name);
        if (!fake) co_return unexpected(fake.error());
        co_return fake_response(query, *parsed, *fake);
      }
      break;
    default:
      break;
  }
  // Forwarded answers are relayed as the resolver sent them, apart from the restored ID.
  auto response = co_await exchange_local(query);
  if (!response) co_return unexpected(response.error());
  // A resolver answer whose records fail to parse makes the whole query fail, and the transports
  // then send SERVFAIL instead of the answer.
  if (auto remembered = remember_answers(parsed->name, *response); !remembered)
    co_return unexpected(remembered.error());
  co_return std::move(*response);
}

boost::asio::awaitable<Expected<Bytes, DnsError>> DnsEngine::exchange_local(ByteView query) {
  const std::shared_ptr<const ResolverList> resolvers = resolver_snapshot();
  // At least 12 bytes are required so message_id and set_message_id stay inside the header.
  if (!resolvers || resolvers->empty() || query.size() < 12) co_return unexpected(DnsError::LocalResolutionFailed);
  const std::uint16_t client_id = message_id(query);
  // Any failure of a resolver, including a bad response, moves on to the next one; only when all
  // fail is LocalResolutionFailed returned.
  for (const Resolver& resolver : *resolvers) {
    // A fresh random ID per attempt keeps the client's ID off the wire.
    Bytes outgoing(query.begin(), query.end());
    set_message_id(outgoing, random_query_id());
    auto answer = co_await exchange_dns(resolver, std::move(outgoing), timeout_, protector_);
    if (!answer) continue;
    // For example, a client ID 0x1234 sent out as a random ID 0xBEEF comes back as 0xBEEF, since
    // exchange_dns checks it, and is put back to 0x1234 here.
    set_message_id(*answer, client_id);
    co_return std::move(*answer);
  }
  co_return unexpected(DnsError::LocalResolutionFailed);
}

}  // namespace qc::dns
