#pragma once
// What travels between the UDP dispatch, its backends and the DNS tasks, and
// the non-blocking hand-off every one of them uses.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "contract/destination.h"
#include "kit/channel.h"
#include "tun/diagnostics.h"

namespace qc::tun {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// A request carries the client as `source` and the address it sent to as
// `destination`; an answer carries them swapped.
struct TunUdpDatagram {
  std::vector<std::uint8_t> payload;
  UdpEndpoint source;
  UdpEndpoint destination;
  contract::Destination target;
};

// The bounds and counters every UDP backend works with.
struct UdpBackendSettings {
  std::size_t capacity = 1;  // flows and queue slots, 1 to 65536
  std::chrono::nanoseconds idle{};
  std::shared_ptr<TunDiagnostics> diagnostics;
};

// One UDP flow: (client, address the client sent to).
struct FlowKey {
  UdpEndpoint source;
  UdpEndpoint destination;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const FlowKey& key) const noexcept;
};

// A hash seed drawn from the system's random source.
std::uint64_t random_hash_seed();

// Queues without waiting: full drops the item (udpPacketDrops + 1); closed
// counts it too and hands the item back.
template <class T>
std::optional<T> offer_udp(kit::ChannelSender<T>& sender, T item, TunDiagnostics& diagnostics) {
  auto sent = sender.try_send(std::move(item));
  if (sent) return std::nullopt;
  TunDiagnostics::add(diagnostics.udp_packet_drops);
  if (sent.error().reason == kit::TrySendError::Closed) return std::move(sent.error().value);
  return std::nullopt;
}

}  // namespace qc::tun
