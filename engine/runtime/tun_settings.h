#pragma once
// Tunnel settings with their ranges applied: every value outside its range
// (or missing) takes its default, and the TCP session count respects the
// memory budget of the sessions' socket buffers. Used both when a profile
// becomes a start configuration and before a start configuration's tunnel
// settings reach the data plane, so a start never fails late on them.

#include "contract/timeout_policy.h"
#include "runtime/smart_pool.h"
#include "runtime/start_config.h"
#include "runtime/tun_runtime_config.h"

namespace qc::runtime {

TunConfig tun_config_from(const TunInput& input);
TunConfig clamped_tun_config(const TunConfig& tun);

// The data plane's settings: clamped tunnel values, the UDP idle time from
// them and the TCP idle time from the connection's time-out policy.
TunRuntimeConfig tun_runtime_config(const TunConfig& tun, contract::Duration tcp_idle_timeout);

}  // namespace qc::runtime
