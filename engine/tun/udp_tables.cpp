#include "tun/udp_tables.h"

#include <sys/random.h>

#include <random>
#include <vector>

#include "tun/pool.h"

namespace qc::tun {

std::uint64_t random_hash_seed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

std::size_t FlowKeyHash::operator()(const FlowKey& key) const noexcept {
  std::uint64_t h = seed ^ 0xcbf29ce484222325ULL;
  auto mix = [&h](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001b3ULL;
  };
  for (const UdpEndpoint* e : {&key.source, &key.destination}) {
    mix(e->data(), e->size());
  }
  return static_cast<std::size_t>(h ^ (h >> 29));
}

UdpSessionTable::UdpSessionTable(std::size_t max_sessions, std::chrono::nanoseconds idle, std::uint32_t start)
    : idle_(idle),
      sessions_(0, FlowKeyHash{random_hash_seed()}),
      max_sessions_(max_sessions),
      next_id_(start <= 1 ? 1 : start) {}

Expected<UdpSessionTable, TunRuntimeError> UdpSessionTable::create(std::size_t max_sessions,
                                                                   std::chrono::nanoseconds idle) {
  std::uint32_t start = 0;
  if (getrandom(&start, sizeof start, 0) != static_cast<ssize_t>(sizeof start)) {
    return unexpected(TunRuntimeError(TunRuntimeError::Kind::RandomnessUnavailable));
  }
  return UdpSessionTable(max_sessions, idle, start);
}

UdpSessionTable UdpSessionTable::with_start(std::size_t max_sessions, std::chrono::nanoseconds idle,
                                            std::uint32_t start) {
  return UdpSessionTable(max_sessions, idle, start);
}

std::uint32_t UdpSessionTable::take_id() {
  for (;;) {
    std::uint32_t id = next_id_++;
    if (id <= 1) id = 1;
    if (!ids_.count(id)) return id;
  }
}

std::uint32_t UdpSessionTable::session_for(const FlowKey& key, const contract::Destination& target, Instant now) {
  prune(now);
  if (auto found = sessions_.find(key); found != sessions_.end()) {
    found->second.last_seen = now;
    found->second.target = target;
    return found->second.id;
  }
  if (!sessions_.empty() && sessions_.size() >= max_sessions_) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.last_seen < oldest->second.last_seen) oldest = it;
    }
    ids_.erase(oldest->second.id);
    sessions_.erase(oldest);
  }
  const std::uint32_t id = take_id();
  sessions_.emplace(key, Session{now, target, id});
  ids_.emplace(id, key);
  return id;
}

std::optional<std::pair<FlowKey, contract::Destination>> UdpSessionTable::flow_for(std::uint32_t id, Instant now) {
  prune(now);
  auto key = ids_.find(id);
  if (key == ids_.end()) return std::nullopt;
  auto session = sessions_.find(key->second);
  if (session == sessions_.end()) return std::nullopt;
  session->second.last_seen = now;
  return std::make_pair(key->second, session->second.target);
}

void UdpSessionTable::prune(Instant now) {
  std::vector<FlowKey> idle;
  for (const auto& [key, session] : sessions_) {
    if (is_idle(session.last_seen, now, idle_)) idle.push_back(key);
  }
  for (const auto& key : idle) remove_flow(key);
}

bool UdpSessionTable::remove_flow(const FlowKey& key) {
  auto found = sessions_.find(key);
  if (found == sessions_.end()) return false;
  ids_.erase(found->second.id);
  sessions_.erase(found);
  return true;
}

PoolUdpFlows::PoolUdpFlows(std::size_t max_flows, std::chrono::nanoseconds idle)
    : flows_(0, FlowKeyHash{random_hash_seed()}), max_flows_(max_flows == 0 ? 1 : max_flows), idle_(idle) {}

std::size_t PoolUdpFlows::assign(const FlowKey& key, Instant now, TunOutboundPool& pool) {
  if (auto found = flows_.find(key); found != flows_.end()) {
    found->second.last_seen = now;
    return found->second.index;
  }
  if (flows_.size() >= max_flows_) {
    prune(now);
    if (flows_.size() >= max_flows_) remove_oldest(flows_, [](const Flow& flow) { return flow.last_seen; });
  }
  const std::size_t index = pool.udp_index();
  flows_.emplace(key, Flow{index, now});
  return index;
}

bool PoolUdpFlows::uses(std::size_t index) const {
  for (const auto& [key, flow] : flows_) {
    if (flow.index == index) return true;
  }
  return false;
}

void PoolUdpFlows::prune(Instant now) {
  std::erase_if(flows_, [&](const auto& entry) { return is_idle(entry.second.last_seen, now, idle_); });
}

void PoolUdpFlows::forget_backend(std::size_t index) {
  std::erase_if(flows_, [&](const auto& entry) { return entry.second.index == index; });
}

}  // namespace qc::tun
