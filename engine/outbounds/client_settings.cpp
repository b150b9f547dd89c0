/*
 * Builds one pool's ClientSettings by copying the start configuration's client fields and adding
 * the given time-out policy and socket protector.
 */
#include "outbounds/client_settings.h"

#include <utility>

namespace qc::outbounds {

ClientSettings ClientSettings::of(const runtime::StartConfig& config, contract::TimeoutPolicy timeout,
                                  contract::SharedSocketProtector protector) {
  // A null Hysteria 2 pointer keeps that client's built-in anchors; make_hysteria2 replaces them
  // only when the pointer is set.
  return ClientSettings{.timeout = timeout,
                        .receive_bandwidth_bps = config.receive_bandwidth_bps,
                        .initial_padding_bytes = config.initial_padding_bytes,
                        .socket_protector = std::move(protector),
                        .require_socket_protection = config.require_socket_protection,
                        .reality_client_version = config.reality_client_version,
                        .reality_trust_anchors = reality::public_roots(),
                        .hysteria2_trust_anchors = nullptr};
}

}  // namespace qc::outbounds
