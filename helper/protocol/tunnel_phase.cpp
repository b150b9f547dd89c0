/*
 * Maps each tunnel phase to its wire name and back through one table, so both directions read the
 * same pairs.
 */
#include "helper/protocol/tunnel_phase.h"

#include <array>
#include <utility>

namespace qv::helper {
namespace {

constexpr std::array<std::pair<TunnelPhase, std::string_view>, 8> kNames = {{
    {TunnelPhase::Stopped, "stopped"},
    {TunnelPhase::Preparing, "preparing"},
    {TunnelPhase::Authorizing, "authorizing"},
    {TunnelPhase::Connecting, "connecting"},
    {TunnelPhase::Connected, "connected"},
    {TunnelPhase::Disconnecting, "disconnecting"},
    {TunnelPhase::Failed, "failed"},
    {TunnelPhase::Unavailable, "unavailable"},
}};

}  // namespace

std::string_view wire_name(TunnelPhase phase) {
  for (const auto& [value, name] : kNames)
    if (value == phase) return name;
  // Reached only for a value outside the eight listed enumerators, such as one cast from an
  // integer; it writes as "stopped".
  return "stopped";
}

std::optional<TunnelPhase> parse_tunnel_phase(std::string_view text) {
  for (const auto& [value, name] : kNames)
    if (name == text) return value;
  return std::nullopt;
}

}  // namespace qv::helper
