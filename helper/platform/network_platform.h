#pragma once
// The daemon's tunnel interface and system network settings: one object per
// process. open_tun builds the TUN device, its addresses, MTU, split routes and
// DNS, waits until the kernel routes through it and starts the packet-flow
// bridge; reset undoes all of that and confirms the system let go of the tunnel.
// Both run on the lifecycle's thread, one at a time; clean() may be read from
// any thread.

#include <cstdint>

#include "helper/platform/tun_plan.h"

namespace qv::helper::platform {

class NetworkPlatform {
 public:
  virtual ~NetworkPlatform() = default;

  // Returns the engine's end of the packet-flow bridge; the caller owns it and
  // hands it to the engine. Throws PlatformError; on failure every change made
  // so far has already been undone by reset(). Refuses with
  // "上一次连接仍在清理，请稍后重试" while the last reset is unconfirmed.
  virtual int32_t open_tun(const TunPlan& plan) = 0;

  // Tears down and confirms; never fails; safe when nothing is set up.
  virtual void reset() noexcept = 0;

  // True when none of this daemon's tunnel settings is known to be in place
  // (the replies' "networkClean").
  virtual bool clean() const noexcept = 0;

  // Puts back system settings a previous daemon process left behind when it
  // died with a tunnel up (the resolv.conf backup). Called once at daemon start.
  virtual void restore_leftovers() noexcept = 0;

  // True when the last reset (or the start-up restore) found the system's own
  // resolver file lost and had to rebuild it, until the next open_tun: the
  // user is told that name resolution may need the network reconnected.
  // May be read from any thread.
  virtual bool resolver_rebuilt() const noexcept { return false; }
};

}  // namespace qv::helper::platform
