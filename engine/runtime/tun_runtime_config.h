#pragma once
// Data-plane settings of one connection: the data plane's own type.

#include "tun/tun_runtime_config.h"

namespace qc::runtime {

using TunRuntimeConfig = tun::TunRuntimeConfig;

}  // namespace qc::runtime
