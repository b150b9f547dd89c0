/*
 * Implements ByteStream over a connected Asio TCP socket. A read returns one async_read_some
 * result, writes go through Asio's composed async_write, and shutdown_write closes only the
 * sending half, once. Every socket error becomes a TcpRelay error; only eof on read is turned into
 * the zero-byte end of stream.
 */
#include "contract/socket_stream.h"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qc::contract {

namespace asio = boost::asio;
using Kind = TunRuntimeError::Kind;

asio::awaitable<Expected<std::size_t, TunRuntimeError>> SocketStream::read(std::span<std::uint8_t> buffer) {
  auto [error, n] =
      co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
  // End of stream is a success of zero bytes, as ByteStream's read contract asks, not an error.
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return unexpected(TunRuntimeError(Kind::TcpRelay));
  co_return n;
}

asio::awaitable<Expected<void, TunRuntimeError>> SocketStream::write_all(std::span<const std::uint8_t> bytes) {
  auto [error, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                               asio::as_tuple(asio::use_awaitable));
  if (error) co_return unexpected(TunRuntimeError(Kind::TcpRelay));
  co_return Expected<void, TunRuntimeError>();
}

asio::awaitable<Expected<void, TunRuntimeError>> SocketStream::write_pieces(
    std::span<const std::span<const std::uint8_t>> pieces, std::size_t& sent) {
  // The composed write sends the whole sequence with one sendmsg per attempt and
  // reports what went, also when it fails or is cancelled.
  std::array<asio::const_buffer, 8> buffers;
  while (!pieces.empty()) {
    // At most eight buffers per attempt: twenty pieces go as 8, 8, then 4.
    const std::size_t count = std::min(pieces.size(), buffers.size());
    for (std::size_t i = 0; i < count; ++i) buffers[i] = asio::buffer(pieces[i].data(), pieces[i].size());
    auto [error, n] = co_await asio::async_write(socket_, std::span<const asio::const_buffer>(buffers.data(), count),
                                                 asio::as_tuple(asio::use_awaitable));
    // Added before the error check, so a failed or cancelled write still reports the bytes that
    // left.
    sent += n;
    if (error) co_return unexpected(TunRuntimeError(Kind::TcpRelay));
    pieces = pieces.subspan(count);
  }
  co_return Expected<void, TunRuntimeError>();
}

asio::awaitable<Expected<void, TunRuntimeError>> SocketStream::shutdown_write() {
  // The flag is set before the shutdown call, so a failed shutdown is not tried again by a second
  // call.
  if (shut_) co_return Expected<void, TunRuntimeError>();
  shut_ = true;
  boost::system::error_code error;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, error);
  if (error) co_return unexpected(TunRuntimeError(Kind::TcpRelay));
  co_return Expected<void, TunRuntimeError>();
}

}  // namespace qc::contract
