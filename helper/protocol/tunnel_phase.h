#pragma once
// Where a connection is, as the "status" member of a tunnel state names it.
// The daemon publishes stopped, connecting, connected, failed and
// disconnecting; the application's own controller adds preparing,
// authorizing and unavailable (nothing answers for the VPN service).

#include <optional>
#include <string_view>

namespace qv::helper {

enum class TunnelPhase {
  Stopped,
  Preparing,
  Authorizing,
  Connecting,
  Connected,
  Disconnecting,
  Failed,
  Unavailable,
};

// "stopped", "preparing", "authorizing", "connecting", "connected",
// "disconnecting", "failed", "unavailable".
std::string_view wire_name(TunnelPhase phase);

// One of the wire names exactly; nullopt otherwise.
std::optional<TunnelPhase> parse_tunnel_phase(std::string_view text);

}  // namespace qv::helper
