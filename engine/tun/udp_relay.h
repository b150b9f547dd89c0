#pragma once
// The one UDP relay every outbound's flows go through: one UDP session per
// (client, address sent to) pair, opened through the outbound on the pair's
// first datagram. A flow lives until it is idle for longer than the idle
// time, evicted at the bound (the least recently active goes), or its session
// ends. Hand-offs never wait: a full queue drops the datagram and counts it.

#include <boost/asio/awaitable.hpp>

#include "kit/channel.h"
#include "tun/outbound.h"
#include "tun/udp_types.h"

namespace qc::tun {

struct UdpRelayIo {
  kit::ChannelReceiver<TunUdpDatagram> input;
  kit::ChannelSender<TunUdpDatagram> output;
  UdpBackendSettings settings;
  contract::UdpSetupObserver observer;
};

// Carries flows until the input closes (true) or the output does (false).
boost::asio::awaitable<bool> run_udp_relay(TunOutbound outbound, UdpRelayIo io);

}  // namespace qc::tun
