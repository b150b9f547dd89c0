#pragma once
// Opening the outbound side of one TCP connection through any outbound:
// directly, through a proxy client, through a pool's candidates in order, or
// by the routed outbound's decision. Dropping the pending open abandons it.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "contract/destination.h"
#include "tun/outbound.h"
#include "tun/pool.h"
#include "tun/relay.h"

namespace qc::tun {

struct OpenedOutbound {
  OpenedTcp stream;
  std::optional<ConnectionLease> lease;  // present when the open went through a pool
};

boost::asio::awaitable<Expected<OpenedOutbound, TunRuntimeError>> open_tcp(TunOutbound outbound,
                                                                           contract::Destination destination);

}  // namespace qc::tun
