#pragma once
// The data plane's error lives with the outbound contract; the data plane
// spells it under its own namespace.

#include "contract/tun_error.h"

namespace qc::tun {
using TunRuntimeError = contract::TunRuntimeError;
}  // namespace qc::tun
