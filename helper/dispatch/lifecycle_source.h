#pragma once
// What the request dispatcher needs of the daemon around it: the tunnel
// lifecycle, built on first use (installing the embedded rule pack may fail,
// and is tried again by the next request), and the platform's clean flag.

#include "helper/lifecycle/tunnel_lifecycle.h"

namespace qv::helper {

class LifecycleSource {
 public:
  virtual ~LifecycleSource() = default;
  // Throws DaemonError when the lifecycle cannot be built.
  virtual TunnelLifecycle& lifecycle() = 0;
  // True while none of the daemon's tunnel settings are in place ("networkClean").
  virtual bool network_clean() const = 0;
  // True while the resolver's file had to be rebuilt at the last stop or
  // start-up, until the next connect ("resolverRebuilt").
  virtual bool resolver_rebuilt() const { return false; }
};

}  // namespace qv::helper
