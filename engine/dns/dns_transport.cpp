/*
 * Runs the UDP path through the engine, and on failure builds SERVFAIL from the same payload.
 */
#include "dns/dns_transport.h"

namespace qc::dns {

boost::asio::awaitable<std::optional<Bytes>> answer_udp_query(SharedDnsEngine engine, Bytes payload) {
  auto answer = co_await engine->handle_query(payload);
  if (answer) co_return std::move(*answer);
  auto servfail = DnsEngine::failure_response(payload);
  if (!servfail) co_return std::nullopt;
  co_return std::move(*servfail);
}

}  // namespace qc::dns
