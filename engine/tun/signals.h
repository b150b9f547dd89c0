#pragma once
// Waits on the data plane's latest-value signals.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "kit/watch.h"

namespace qc::tun {

using ShutdownReceiver = kit::WatchReceiver<bool>;

// True once shutdown is signalled or its sender is gone.
inline bool shutdown_signalled(const ShutdownReceiver& shutdown) { return !shutdown.sender_alive() || shutdown.borrow(); }

// shutdown_signalled() for a hot loop: the locks are taken only after the
// signal's change count has moved, so an unchanged signal costs one atomic read.
class ShutdownState {
 public:
  explicit ShutdownState(const ShutdownReceiver& shutdown) : shutdown_(shutdown) {}
  bool signalled() {
    const std::uint64_t changes = shutdown_.changes();
    if (changes != read_at_) {
      read_at_ = changes;
      signalled_ = shutdown_signalled(shutdown_);
    }
    return signalled_;
  }

 private:
  const ShutdownReceiver& shutdown_;
  std::uint64_t read_at_ = ~std::uint64_t(0);
  bool signalled_ = false;
};

// Completes once shutdown is signalled or its sender is gone.
boost::asio::awaitable<void> wait_for_shutdown(ShutdownReceiver shutdown);

// True once the generation differs from `start`; never completes when the
// sender is gone first; false when cancelled.
boost::asio::awaitable<bool> network_changed_since(kit::WatchReceiver<std::uint64_t> generation, std::uint64_t start);

// Never completes (until cancelled).
boost::asio::awaitable<void> wait_forever();

}  // namespace qc::tun
