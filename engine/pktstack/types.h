#pragma once
// Shared names of the packet stack adapter.

#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kit/channel.h"
#include "kit/expected.h"
#include "pktstack/error.h"

namespace qc::pktstack {

// One raw IP packet, owned.
using Packet = std::vector<uint8_t>;
using PacketSender = kit::ChannelSender<Packet>;
using PacketReceiver = kit::ChannelReceiver<Packet>;

// The listener's runner: completes with success when the TCP input ends, or with a
// broken-pipe error. The data plane runs it as the "TCP stack" task.
using BoxFuture = boost::asio::awaitable<Expected<void, StackError>>;

// Called with (client, destination) when the stack drops or refuses a new connection's
// SYN, so a reservation made for it (TCP admission) can be released.
using SynDropHook = std::function<void(const boost::asio::ip::tcp::endpoint& client,
                                       const boost::asio::ip::tcp::endpoint& destination)>;

}  // namespace qc::pktstack
