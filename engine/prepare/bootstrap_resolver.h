#pragma once
// Resolves a candidate server's host name through plain DNS over protected
// UDP: A first, then AAAA, at most four servers a pass, one exchange each.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "contract/socket_protector.h"
#include "kit/expected.h"

namespace qc::prepare {

inline constexpr std::size_t kMaxBootstrapServers = 4;

enum class ResolveFailure : std::uint8_t {
  bad_name,     // not a valid host, or a label empty or over 63 bytes
  no_entropy,   // no query ID could be drawn
  no_address,   // no server gave an accepted address
};

// One query message: `id`, recursion desired, the name cut at each "." as
// written (trailing dots removed), `qtype`, class IN. Fails for an empty or
// over-long label.
Expected<std::vector<std::uint8_t>, ResolveFailure> bootstrap_query(std::uint16_t id, std::string_view name,
                                                                  std::uint16_t qtype);

// The first address of the pass's family in `reply`, when the reply answers
// `query` exactly (ID, QR, opcode 0, not truncated, NOERROR, one question
// echoed byte for byte).
std::optional<boost::asio::ip::address> accepted_address(std::span<const std::uint8_t> query,
                                                         std::span<const std::uint8_t> reply, std::uint16_t qtype);

// An IP literal (no brackets) is returned without DNS. Each exchange is
// bounded by `exchange_timeout`; failed exchanges only move on.
boost::asio::awaitable<Expected<boost::asio::ip::tcp::endpoint, ResolveFailure>> resolve_server(
    std::string name, std::uint16_t port, std::vector<boost::asio::ip::udp::endpoint> servers,
    std::chrono::nanoseconds exchange_timeout, contract::SharedSocketProtector protector,
    bool require_socket_protection);

}  // namespace qc::prepare
