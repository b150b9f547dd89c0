/*
 * Starts one UDP backend. Two bounded datagram channels are made: the relay's ends (input
 * receiver, output sender) go into a coroutine running run_udp_relay, and the caller gets the
 * opposite ends plus the UdpTask that owns the coroutine. Dropping that task aborts the relay. The
 * body reports success as nullopt and failure as a text.
 */
#include "tun/udp_backend.h"

#include <algorithm>

#include "tun/udp_relay.h"

namespace qc::tun {

namespace asio = boost::asio;

// Clamps to [1, 65536]: 0 becomes 1 and 100000 becomes 65536, so a channel is never made with zero
// or oversized capacity.
std::size_t bounded(std::size_t capacity) { return std::min<std::size_t>(std::max<std::size_t>(capacity, 1), 65536); }

namespace {

asio::awaitable<std::optional<std::string>> backend_body(TunOutbound outbound, kit::ChannelReceiver<TunUdpDatagram> input,
                                                         kit::ChannelSender<TunUdpDatagram> output,
                                                         UdpBackendSettings settings, SampleObserver observer) {
  // Named first: g++ 12 may destroy a temporary coroutine argument twice.
  UdpRelayIo io{std::move(input), std::move(output), std::move(settings), std::move(observer)};
  const bool ok = co_await run_udp_relay(std::move(outbound), std::move(io));
  if (ok) co_return std::nullopt;
  co_return std::string("UDP backend failed");
}

}  // namespace

UdpBackend spawn_udp_backend(asio::any_io_executor executor, TunOutbound outbound, const UdpBackendSettings& settings,
                             SampleObserver observer) {
  auto [input_sender, input_receiver] = kit::make_channel<TunUdpDatagram>(bounded(settings.capacity));
  auto [output_sender, output_receiver] = kit::make_channel<TunUdpDatagram>(bounded(settings.capacity));
  // settings is copied into backend_body's by-value parameter, so the coroutine does not depend on
  // the caller's reference.
  auto task = std::make_unique<UdpTask>(
      executor, "UDP backend",
      backend_body(std::move(outbound), std::move(input_receiver), std::move(output_sender), settings,
                   std::move(observer)));
  return UdpBackend{std::move(input_sender), std::move(output_receiver), std::move(task)};
}

}  // namespace qc::tun
