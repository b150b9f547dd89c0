#pragma once
// DNS questions from the tunnel over UDP (one datagram, at most one answer)
// and over TCP (two-byte length framing, one message after another).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "dns/dns_engine.h"
#include "kit/big_endian.h"

namespace qc::dns {

// The answer datagram for one UDP question: the engine's answer, SERVFAIL
// when a parsed question failed, or nothing when the payload does not parse
// (the dispatch then sends no reply).
boost::asio::awaitable<std::optional<Bytes>> answer_udp_query(SharedDnsEngine engine, Bytes payload);

// Serves one TCP connection until the client closes it. Stream is any
// Boost.Asio async read/write stream. End of stream before or inside a length
// prefix is success; a zero length, a cut message, an unparsable message, an
// answer over 65,535 bytes or a read/write error is RelayFailed.
template <class Stream>
boost::asio::awaitable<Expected<void, DnsTcpError>> dispatch_dns_tcp(Stream& stream, SharedDnsEngine engine) {
  namespace asio = boost::asio;
  constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
  const auto fail = unexpected(DnsTcpError::RelayFailed);
  for (;;) {
    std::uint8_t prefix[2];
    auto [prefix_error, prefix_read] = co_await asio::async_read(stream, asio::buffer(prefix), no_throw);
    if (prefix_error) {
      if (prefix_error == asio::error::eof) co_return Expected<void, DnsTcpError>{};
      co_return fail;
    }
    const std::size_t length = kit::load_be16(prefix);
    if (length == 0) co_return fail;
    Bytes message(length);
    auto [body_error, body_read] = co_await asio::async_read(stream, asio::buffer(message), no_throw);
    if (body_error) co_return fail;
    auto answer = co_await engine->handle_query(message);
    if (!answer) {
      auto servfail = DnsEngine::failure_response(message);
      if (!servfail) co_return fail;
      answer = std::move(servfail);
    }
    if (answer->size() > 65'535) co_return fail;
    std::uint8_t out_prefix[2];
    kit::store_be16(out_prefix, static_cast<std::uint16_t>(answer->size()));
    auto [prefix_write_error, written] = co_await asio::async_write(stream, asio::buffer(out_prefix), no_throw);
    if (prefix_write_error || written != 2) co_return fail;
    auto [write_error, answer_written] = co_await asio::async_write(stream, asio::buffer(*answer), no_throw);
    if (write_error || answer_written != answer->size()) co_return fail;
  }
}

}  // namespace qc::dns
