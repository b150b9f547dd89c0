#pragma once
// The byte transport under a REALITY TLS session: a protected TCP socket, or
// (from the VLESS side) a proxied stream through an upstream relay.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <span>

namespace qc::reality {

class RealityTransport {
 public:
  virtual ~RealityTransport() = default;
  // Bytes read (0 at the end of the stream), or nothing on an error.
  virtual boost::asio::awaitable<std::optional<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
  // Bytes taken (at least one for a non-empty buffer), or nothing on an error.
  virtual boost::asio::awaitable<std::optional<std::size_t>> write(std::span<const std::uint8_t> bytes) = 0;
  // Ends the sending side; false when that fails.
  virtual boost::asio::awaitable<bool> close() = 0;
  // "direct" or "relay".
  virtual const char* name() const noexcept = 0;
};

class DirectTransport final : public RealityTransport {
 public:
  explicit DirectTransport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  boost::asio::awaitable<std::optional<std::size_t>> read(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<std::optional<std::size_t>> write(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<bool> close() override;
  const char* name() const noexcept override { return "direct"; }
  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace qc::reality
