/*
 * Resolves a host name to a TCP endpoint by sending hand-built DNS queries over UDP.
 * resolve_server returns IP literals directly. Otherwise it draws one random query ID, builds an A
 * query with bootstrap_query and tries up to kMaxBootstrapServers servers, then repeats the same
 * with AAAA. Each reply goes through accepted_address, which must find its own query echoed before
 * it reads the answer section. The first accepted address ends the search.
 */
#include "prepare/bootstrap_resolver.h"

#include <sys/random.h>

#include <algorithm>

#include "contract/host.h"
#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "kit/big_endian.h"

namespace qc::prepare {
namespace {

// Query types for the two passes. accepted_address compares qtype only with kTypeA to pick IPv4
// answers, so any other qtype asks for IPv6 answers.
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;

std::optional<boost::asio::ip::address> ip_literal(std::string_view name) {
  if (auto v4 = contract::parse_ipv4_literal(name)) return boost::asio::ip::address_v4(*v4);
  if (auto v6 = contract::parse_ipv6_literal(name)) return boost::asio::ip::address_v6(*v6);
  return std::nullopt;
}

std::string_view without_trailing_dots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

std::optional<std::uint16_t> query_id() {
  std::uint8_t bytes[2];
  // A short read counts as a failure rather than using partly filled bytes, and the caller reports
  // no_entropy.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  return kit::load_be16(bytes);
}

}  // namespace

Expected<std::vector<std::uint8_t>, ResolveFailure> bootstrap_query(std::uint16_t id, std::string_view name,
                                                                  std::uint16_t qtype) {
  // Twelve-byte header: the ID big-endian, flags 0x0100 (only recursion desired), one question,
  // and zero answer, authority and additional records.
  std::vector<std::uint8_t> query = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00,
                                     0x00, 0x01, 0, 0, 0, 0, 0, 0};
  name = without_trailing_dots(name);
  for (;;) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    // Example: "a.bc." becomes labels 1 'a', 2 'b' 'c' and the root 0, giving a 22-byte message.
    // "a..bc" or "" fail here as bad_name.
    if (label.empty() || label.size() > 63) return unexpected(ResolveFailure::bad_name);
    query.push_back(static_cast<std::uint8_t>(label.size()));
    query.insert(query.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  query.push_back(0);
  query.insert(query.end(), {static_cast<std::uint8_t>(qtype >> 8), static_cast<std::uint8_t>(qtype), 0x00, 0x01});
  return query;
}

std::optional<boost::asio::ip::address> accepted_address(std::span<const std::uint8_t> query,
                                                         std::span<const std::uint8_t> reply, std::uint16_t qtype) {
  if (reply.size() < 12 || query.size() < 12 || reply.size() < query.size()) return std::nullopt;
  if (reply[0] != query[0] || reply[1] != query[1]) return std::nullopt;
  // Requires QR set, opcode 0, TC clear and RCODE 0; the RD and AA bits are not checked.
  if ((reply[2] & 0x80) == 0 || (reply[2] & 0x7A) != 0 || (reply[3] & 0x0F) != 0) return std::nullopt;
  if (reply[4] != 0 || reply[5] != 1) return std::nullopt;
  // Comparing everything after the header with the query ties the reply to this name and this
  // qtype. An A reply therefore cannot satisfy the AAAA pass, even though both passes share the
  // ID.
  if (!std::equal(query.begin() + 12, query.end(), reply.begin() + 12)) return std::nullopt;
  auto answers = dns::address_answers(dns::ByteView(reply.data(), reply.size()));
  if (!answers) return std::nullopt;
  for (const auto& answer : *answers) {
    // Answers of the other family are skipped, and the first one of the pass's family is returned.
    if (qtype == kTypeA ? answer.address.is_v4() : answer.address.is_v6()) return answer.address;
  }
  return std::nullopt;
}

boost::asio::awaitable<Expected<boost::asio::ip::tcp::endpoint, ResolveFailure>> resolve_server(
    std::string name, std::uint16_t port, std::vector<boost::asio::ip::udp::endpoint> servers,
    std::chrono::nanoseconds exchange_timeout, contract::SharedSocketProtector protector,
    bool /*require_socket_protection: a start that requires it always brings a protector*/) {
  if (auto literal = ip_literal(name)) co_return boost::asio::ip::tcp::endpoint(*literal, port);
  if (!contract::Host::parse(without_trailing_dots(name))) co_return unexpected(ResolveFailure::bad_name);
  // One ID serves both passes and every server.
  const auto id = query_id();
  if (!id) co_return unexpected(ResolveFailure::no_entropy);
  if (servers.size() > kMaxBootstrapServers) servers.resize(kMaxBootstrapServers);
  // Every server is asked for A before any is asked for AAAA. A failed exchange or a rejected
  // reply only moves on to the next server.
  for (const std::uint16_t qtype : {kTypeA, kTypeAaaa}) {
    auto query = bootstrap_query(*id, name, qtype);
    if (!query) co_return unexpected(query.error());
    for (const auto& server : servers) {
      auto reply = co_await dns::exchange_dns(server, *query, exchange_timeout, protector);
      if (!reply) continue;
      if (auto address = accepted_address(*query, *reply, qtype))
        co_return boost::asio::ip::tcp::endpoint(*address, port);
    }
  }
  co_return unexpected(ResolveFailure::no_address);
}

}  // namespace qc::prepare
