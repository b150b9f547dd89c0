#pragma once
// What every proxy client of one pool is built with: the connection's
// time-outs and socket protector and the configuration's client settings.
// A new client setting is a field here and its line in `of`.

#include <array>
#include <cstdint>
#include <memory>

#include "contract/socket_protector.h"
#include "contract/timeout_policy.h"
#include "outbounds/trust_anchors.h"
#include "runtime/start_config.h"

namespace qc::outbounds {

struct ClientSettings {
  contract::TimeoutPolicy timeout;
  std::uint64_t receive_bandwidth_bps = 0;
  std::uint64_t initial_padding_bytes = 0;
  contract::SharedSocketProtector socket_protector;
  bool require_socket_protection = false;
  std::array<std::uint8_t, 3> reality_client_version{26, 3, 27};
  // Roots of the clients' web-PKI decisions (a REALITY cover site, a
  // Hysteria 2 server without pins): the platform's; tests put their own CA here.
  reality::RootStore reality_trust_anchors = reality::public_roots();
  std::shared_ptr<const hysteria2::TrustAnchors> hysteria2_trust_anchors;  // null: built-in

  // The configuration's client settings with `timeout` and `protector`; the
  // platform's trust anchors. Cannot fail.
  static ClientSettings of(const runtime::StartConfig& config, contract::TimeoutPolicy timeout,
                           contract::SharedSocketProtector protector);
};

}  // namespace qc::outbounds
