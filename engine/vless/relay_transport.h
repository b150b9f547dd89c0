#pragma once
// A REALITY TLS session carried inside another client's proxied stream: its
// records travel through that stream's read and write_relay.

#include "reality/transport.h"
#include "vless/stream.h"

namespace qc::vless {

class RelayTransport final : public reality::RealityTransport {
 public:
  explicit RelayTransport(std::unique_ptr<VlessRealityVisionStream> stream) : stream_(std::move(stream)) {}
  boost::asio::awaitable<std::optional<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    auto n = co_await stream_->read(buffer);
    if (!n) co_return std::nullopt;
    co_return *n;
  }
  boost::asio::awaitable<std::optional<std::size_t>> write(std::span<const std::uint8_t> bytes) override {
    auto n = co_await stream_->write_relay(bytes);
    if (!n) co_return std::nullopt;
    co_return *n;
  }
  boost::asio::awaitable<bool> close() override { co_return static_cast<bool>(co_await stream_->close()); }
  const char* name() const noexcept override { return "relay"; }

 private:
  std::unique_ptr<VlessRealityVisionStream> stream_;
};

}  // namespace qc::vless
