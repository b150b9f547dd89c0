#pragma once
// The one thing sign-out needs of the helper channel: stop the tunnel and wait
// until the daemon confirms. The helper channel implements it; tests record it.

#include <optional>
#include <string>

namespace qv::app {

class TunnelStopper {
 public:
  virtual ~TunnelStopper() = default;
  // Blocks until the tunnel is stopped; nullopt on success, else the failure text.
  virtual std::optional<std::string> stop_blocking() = 0;
};

}  // namespace qv::app
