#pragma once
// The one thing sign-out needs of the daemon: stop the tunnel and learn when
// the daemon has confirmed it. The daemon's controller implements it; tests
// record it.

#include <boost/asio/awaitable.hpp>

#include "app/core/result.h"

namespace qv::app {

class TunnelStopper {
 public:
  virtual ~TunnelStopper() = default;
  // Resumes once the tunnel is stopped; a failure carries the text to show.
  virtual boost::asio::awaitable<quorvelin_core::Result<void>> stop() = 0;
};

}  // namespace qv::app
