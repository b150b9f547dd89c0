/*
 * Implements RealityTransport on a plain TCP socket, using one async read_some or write_some per
 * call and mapping results to the interface's conventions: end of stream becomes a zero count and
 * any other error an empty result.
 */
#include "reality/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qc::reality {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::size_t>> DirectTransport::read(std::span<std::uint8_t> buffer) {
  auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                     asio::as_tuple(asio::use_awaitable));
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return std::nullopt;
  co_return n;
}

// write_some may take fewer bytes than given; callers loop on the returned count.
asio::awaitable<std::optional<std::size_t>> DirectTransport::write(std::span<const std::uint8_t> bytes) {
  auto [error, n] = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                      asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;
  co_return n;
}

asio::awaitable<bool> DirectTransport::close() {
  boost::system::error_code error;
  // Only the sending side: the server's answer may still be on its way. The
  // socket closes with the transport.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, error);
  co_return !error;
}

}  // namespace qc::reality
