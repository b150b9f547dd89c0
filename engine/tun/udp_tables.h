#pragma once
// Bounded UDP flow tables, each owned by one task: flow ids for outbounds
// that multiplex flows over one session, and the sticky candidate of every
// flow of a pool. Idle flows are forgotten; at the bound the oldest goes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "kit/expected.h"
#include "tun/tun_error.h"
#include "tun/udp_types.h"

namespace qc::tun {

class TunOutboundPool;
using Instant = std::chrono::steady_clock::time_point;

// True when more than `idle` passed from `last` to `now` (a future `last` counts as no time).
inline bool is_idle(Instant last, Instant now, std::chrono::nanoseconds idle) {
  return now > last && now - last > idle;
}

class UdpSessionTable {
 public:
  // Draws the id start from the system's secure random source.
  static Expected<UdpSessionTable, TunRuntimeError> create(std::size_t max_sessions, std::chrono::nanoseconds idle);
  // For tests: a table whose ids start at `start`.
  static UdpSessionTable with_start(std::size_t max_sessions, std::chrono::nanoseconds idle, std::uint32_t start);

  std::uint32_t session_for(const FlowKey& key, const contract::Destination& target, Instant now);
  std::optional<std::pair<FlowKey, contract::Destination>> flow_for(std::uint32_t id, Instant now);
  void prune(Instant now);
  bool remove_flow(const FlowKey& key);
  std::size_t size() const { return sessions_.size(); }

 private:
  struct Session {
    Instant last_seen;
    contract::Destination target;
    std::uint32_t id;
  };
  UdpSessionTable(std::size_t max_sessions, std::chrono::nanoseconds idle, std::uint32_t start);
  std::uint32_t take_id();

  std::chrono::nanoseconds idle_;
  std::unordered_map<FlowKey, Session, FlowKeyHash> sessions_;
  std::unordered_map<std::uint32_t, FlowKey> ids_;
  std::size_t max_sessions_;
  std::uint32_t next_id_;
};

class PoolUdpFlows {
 public:
  PoolUdpFlows(std::size_t max_flows, std::chrono::nanoseconds idle);
  std::size_t assign(const FlowKey& key, Instant now, TunOutboundPool& pool);
  bool uses(std::size_t index) const;
  void prune(Instant now);
  void forget_backend(std::size_t index);
  std::size_t size() const { return flows_.size(); }

 private:
  struct Flow {
    std::size_t index;
    Instant last_seen;
  };
  std::unordered_map<FlowKey, Flow, FlowKeyHash> flows_;
  std::size_t max_flows_;
  std::chrono::nanoseconds idle_;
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
