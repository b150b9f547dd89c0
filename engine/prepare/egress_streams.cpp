/*
 * Runs the egress check through a candidate's own VLESS or Hysteria2 client. Each verify function
 * parses the verification host and port, opens a proxied TCP stream with the client, wraps it in a
 * small adapter to runtime::TraceStream and hands it to runtime::check_egress_on. The check's
 * result is returned unchanged, and the stream lives only for the check.
 */
#include "prepare/egress_streams.h"

#include "contract/destination.h"
#include "hysteria2/client.h"
#include "runtime/egress_check.h"
#include "vless/client.h"

namespace qc::prepare {
namespace {

using runtime::StartError;

// Maps the VLESS stream's results onto TraceStream: a write error becomes false, and a read error
// becomes an empty optional.
class VlessTraceStream final : public runtime::TraceStream {
 public:
  explicit VlessTraceStream(vless::StreamPtr stream) : stream_(std::move(stream)) {}
  boost::asio::awaitable<bool> write_all(std::span<const std::uint8_t> bytes) override {
    co_return (co_await stream_->write_all(bytes)).has_value();
  }
  boost::asio::awaitable<std::optional<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto read = co_await stream_->read(buffer);
    if (!read) co_return std::nullopt;
    co_return *read;
  }
  // Closes the whole stream; any close error is discarded.
  boost::asio::awaitable<void> finish() override { (void)co_await stream_->close(); }

 private:
  vless::StreamPtr stream_;
};

class HysteriaTraceStream final : public runtime::TraceStream {
 public:
  explicit HysteriaTraceStream(hysteria2::Hysteria2TcpStream stream) : stream_(std::move(stream)) {}
  boost::asio::awaitable<bool> write_all(std::span<const std::uint8_t> bytes) override {
    co_return (co_await stream_.async_write_all(bytes)).has_value();
  }
  boost::asio::awaitable<std::optional<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto read = co_await stream_.async_read_some(buffer);
    if (!read) co_return std::nullopt;
    co_return *read;
  }
  // Only the write side is shut down, and its result is discarded.
  boost::asio::awaitable<void> finish() override {
    (void)stream_.shutdown_write();
    co_return;
  }

 private:
  hysteria2::Hysteria2TcpStream stream_;
};

}  // namespace

boost::asio::awaitable<Expected<std::string, StartError>> verify_vless_egress(
    std::shared_ptr<vless::VlessRealityVisionClient> client, runtime::VerificationConfig verification) {
  auto destination = contract::Destination::parse(verification.host, verification.port);
  // A host or port that Destination rejects is a configuration error, not a connection failure.
  if (!destination) co_return unexpected(StartError::invalid_configuration);
  auto stream = co_await client->open_tcp(std::move(*destination));
  if (!stream) co_return unexpected(StartError::connection_failed);
  VlessTraceStream trace(std::move(*stream));
  co_return co_await runtime::check_egress_on(trace, verification);
}

boost::asio::awaitable<Expected<std::string, StartError>> verify_hysteria_egress(
    std::shared_ptr<hysteria2::Hysteria2Client> client, runtime::VerificationConfig verification) {
  auto destination = contract::Destination::parse(verification.host, verification.port);
  if (!destination) co_return unexpected(StartError::invalid_configuration);
  auto stream = co_await client->open_tcp(*destination);
  // Any failure to open the proxied stream is reported as connection_failed.
  if (!stream) co_return unexpected(StartError::connection_failed);
  HysteriaTraceStream trace(std::move(*stream));
  co_return co_await runtime::check_egress_on(trace, verification);
}

}  // namespace qc::prepare
