#pragma once
// The one thing sign-out needs of the daemon road: stop the tunnel and wait
// until the daemon confirms. The daemon road implements it; tests record it.

#include "app/core/result.h"

namespace qv::app {

class TunnelStopper {
 public:
  virtual ~TunnelStopper() = default;
  // Blocks until the tunnel is stopped; a failure carries the text to show.
  virtual quorvelin_core::Result<void> stop_blocking() = 0;
};

}  // namespace qv::app
