#pragma once
// UDP flow bookkeeping shared by the relay, the dispatch and the outbounds
// that multiplex flows over one session.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kit/expected.h"
#include "tun/tun_error.h"
#include "tun/udp_types.h"

namespace qc::tun {

using Instant = std::chrono::steady_clock::time_point;

// True when more than `idle` passed from `last` to `now` (a future `last` counts as no time).
inline bool is_idle(Instant last, Instant now, std::chrono::nanoseconds idle) {
  return now > last && now - last > idle;
}

// Session ids of the flows an outbound multiplexes over one session: non-zero,
// none given twice while in use, starting at a random point.
class UdpSessionIds {
 public:
  // Draws the start from the system's secure random source.
  static Expected<UdpSessionIds, TunRuntimeError> create();
  // For tests: ids from `start` on.
  static UdpSessionIds with_start(std::uint32_t start) { return UdpSessionIds(start); }

  std::uint32_t take();
  void release(std::uint32_t id) { in_use_.erase(id); }
  std::size_t size() const { return in_use_.size(); }

 private:
  explicit UdpSessionIds(std::uint32_t start) : next_(start == 0 ? 1 : start) {}
  std::unordered_set<std::uint32_t> in_use_;
  std::uint32_t next_;
};

// Removes the entry with the smallest last_seen of a map whose values have `last_seen`.
template <class Map, class Seen>
void remove_oldest(Map& map, Seen seen) {
  auto oldest = map.end();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (oldest == map.end() || seen(it->second) < seen(oldest->second)) oldest = it;
  }
  if (oldest != map.end()) map.erase(oldest);
}

}  // namespace qc::tun
