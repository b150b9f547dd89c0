#include "vless/udp_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/select.h"

namespace qc::vless {

namespace asio = boost::asio;
using Error = VlessRealityVisionRuntimeError;

namespace {
// A session keeps its buffer for its whole life, mostly idle in a pending
// read. A read gives at most one TLS record's plaintext and the decoder joins
// frames across reads, so a larger buffer would only sit there.
constexpr std::size_t kReceiveBuffer = 16384;
}  // namespace

asio::awaitable<Expected<void, Error>> VlessRealityVisionUdpSession::run(
    kit::ChannelReceiver<std::vector<std::uint8_t>> uplink, kit::ChannelSender<XudpPacket> downlink) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> buffer(kReceiveBuffer);

  // One datagram from the caller: frame it and send it.
  auto send_datagram = [&](std::vector<std::uint8_t> datagram) -> asio::awaitable<Expected<void, Error>> {
    auto frame = encoder_.encode(destination_, datagram);
    if (!frame) co_return unexpected(Error(frame.error()));
    auto written = co_await stream_->write_all(*frame);
    if (!written) co_return unexpected(written.error());
    counters_->record_uplink(datagram.size());
    counters_->record_protocol_overhead(frame->size() - datagram.size());
    co_return Expected<void, Error>();
  };

  // Bytes from the server: decode and hand packets on, waiting for room.
  auto deliver = [&](std::size_t n) -> asio::awaitable<Expected<void, Error>> {
    auto packets = decoder_.ingest(std::span<const std::uint8_t>(buffer.data(), n));
    if (!packets) co_return unexpected(Error(packets.error()));
    for (auto& packet : *packets) {
      counters_->record_downlink(packet.payload.size());
      if (packet.wire_length > packet.payload.size())
        counters_->record_protocol_overhead(packet.wire_length - packet.payload.size());
      auto [error, permit] = co_await downlink.async_reserve(asio::as_tuple(asio::use_awaitable));
      if (error) co_return unexpected(Error(Error::Kind::XudpConsumerClosed));
      permit.send(std::move(packet));
    }
    co_return Expected<void, Error>();
  };

  for (;;) {
    // Look at the uplink first on about half of the passes, so neither side starves.
    if (kit::random_below(2) == 0) {
      auto item = uplink.try_receive();
      if (item) {
        if (auto sent = co_await send_datagram(std::move(*item)); !sent) co_return sent;
        continue;
      }
      if (item.error() == kit::TryReceiveError::Closed) co_return co_await stream_->close();
    }
    auto [which, wait_error, read_fault, read_result] =
        co_await kit::race(executor, uplink.async_wait_ready(asio::deferred),
                           asio::co_spawn(executor, [this, &buffer] { return stream_->read(std::span(buffer)); }, asio::deferred));
    (void)wait_error;
    // A read that finished with bytes or the end of the stream counts even if
    // it lost the race; a read that was cancelled left everything in the stream.
    bool read_won = which[0] == 1;
    if (!read_fault && (read_won || read_result.has_value())) {
      if (!read_result) {
        if (read_won) co_return unexpected(read_result.error());
      } else if (*read_result == 0) {
        co_return unexpected(Error(Error::Kind::XudpStreamClosed));
      } else if (auto delivered = co_await deliver(*read_result); !delivered) {
        co_return delivered;
      }
    } else if (read_fault && read_won) {
      std::rethrow_exception(read_fault);
    }
    // An uplink item (or the uplink's end) is picked up by the next pass.
    auto item = uplink.try_receive();
    if (item) {
      if (auto sent = co_await send_datagram(std::move(*item)); !sent) co_return sent;
    } else if (item.error() == kit::TryReceiveError::Closed) {
      co_return co_await stream_->close();
    }
  }
}

}  // namespace qc::vless
