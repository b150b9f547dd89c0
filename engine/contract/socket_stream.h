#pragma once
// A connected TCP socket as the outbound byte stream (direct connections).
// I/O errors are the relay's own failure ("TCP relay failed").

#include <boost/asio/ip/tcp.hpp>

#include "contract/outbound.h"

namespace qc::contract {

class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  boost::asio::awaitable<Expected<std::size_t, TunRuntimeError>> read(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<Expected<void, TunRuntimeError>> write_all(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<Expected<void, TunRuntimeError>> shutdown_write() override;

 protected:
  // One sendmsg over all pieces per attempt.
  boost::asio::awaitable<Expected<void, TunRuntimeError>> write_pieces(std::span<const std::span<const std::uint8_t>> pieces,
                                                                       std::size_t& sent) override;

 private:
  boost::asio::ip::tcp::socket socket_;
  bool shut_ = false;
};

}  // namespace qc::contract
