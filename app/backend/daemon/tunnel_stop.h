#pragma once
// Stopping the tunnel the way every stop of the application does: "stop" to
// the daemon with the stop's intent, then, whatever the daemon answered, the
// previous generation's stop, whose failure wins. A daemon's refusal is a
// failure with its text.
//
// All of it on the application's loop.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/backend/state/tunnel_stopper.h"
#include "app/core/result.h"
#include "helper/protocol/daemon_reply.h"
#include "helper/protocol/request.h"

namespace qv::app::daemon {

boost::asio::awaitable<quorvelin_core::Result<helper::DaemonReply>> stop_tunnel(helper::Intent intent);
// With a fresh intent (quit, sign-out).
boost::asio::awaitable<quorvelin_core::Result<helper::DaemonReply>> stop_tunnel();

// The previous generation's stop: it must answer "networkClean" true.
boost::asio::awaitable<quorvelin_core::Result<void>> stop_previous_vpn();

// stop_tunnel() for sign-out.
std::shared_ptr<TunnelStopper> tunnel_stopper();

}  // namespace qv::app::daemon
