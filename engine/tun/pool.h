#pragma once
// An ordered pool of proxy candidates (proxy clients' outbounds) with one
// active member, the connections that lean on it, and their interruption when
// the engine replaces the pool. Used from several threads: the candidate list
// is under a reader-writer lock held only for short reads and appends; the
// active index and the network generation are one atomic word.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kit/watch.h"
#include "tun/outbound.h"
#include "tun/sample_log.h"

namespace qc::tun {

class PoolConnections;

// Counts one TCP connection or UDP flow on a pool while it lives, and lets it
// learn that the pool was interrupted.
class ConnectionLease final : public contract::OutboundLease {
 public:
  ConnectionLease(std::shared_ptr<PoolConnections> pool, bool udp);
  ConnectionLease(ConnectionLease&& other) noexcept;
  ConnectionLease& operator=(ConnectionLease&& other) noexcept;
  ~ConnectionLease();

  bool udp() const noexcept { return udp_; }
  // Completes once the pool is interrupted (or its signal is gone).
  boost::asio::awaitable<void> interrupted();

 private:
  std::shared_ptr<PoolConnections> pool_;
  std::optional<kit::WatchReceiver<bool>> interrupted_;
  bool udp_;
};

class PoolConnections : public std::enable_shared_from_this<PoolConnections> {
 public:
  PoolConnections() : interrupted_(false) {}
  ConnectionLease lease(bool udp) { return ConnectionLease(shared_from_this(), udp); }
  std::uint64_t live_tcp() const noexcept { return tcp_.load(std::memory_order_acquire); }
  std::uint64_t live_udp() const noexcept { return udp_.load(std::memory_order_acquire); }
  bool is_interrupted() const { return interrupted_.borrow(); }
  kit::WatchReceiver<bool> subscribe() const { return interrupted_.subscribe(); }

 private:
  friend class ConnectionLease;
  friend class TunOutboundPool;
  kit::WatchSender<bool> interrupted_;
  std::atomic<std::uint64_t> tcp_{0};
  std::atomic<std::uint64_t> udp_{0};
};

class TunOutboundPool final : public contract::Outbound, public std::enable_shared_from_this<TunOutboundPool> {
 public:
  // At least one candidate, each a proxy outbound; else ConfigInvalid.
  static Expected<std::shared_ptr<TunOutboundPool>, TunRuntimeError> create(std::vector<TunOutbound> candidates);

  std::size_t len() const;
  bool is_empty() const { return len() == 0; }
  std::optional<TunOutbound> candidate(std::size_t index) const;
  // A proxy candidate appended; any other kind is ConfigInvalid.
  Expected<void, TunRuntimeError> push(TunOutbound candidate);

  // The active index first, then every other index in ascending order.
  std::vector<std::size_t> order() const;
  std::size_t active_index() const;
  std::uint32_t network() const noexcept { return static_cast<std::uint32_t>(active_.load(std::memory_order_acquire) >> 32); }

  bool switch_active(std::uint32_t generation, std::size_t from, std::size_t to);
  // After a successful dial that began while `from` was active: the pool
  // sticks to the candidate that worked, unless the active index moved
  // meanwhile, so a slow dial that began before a reselection switch does not
  // undo it.
  void dialed(std::uint32_t generation, std::size_t from, std::size_t index);
  void record_setup(std::uint32_t generation, std::size_t index, std::chrono::nanoseconds elapsed, bool success);
  std::uint32_t network_changed();
  void close_sessions_for_network_change();

  // The candidate new UDP flows use: from the stored index, the first that
  // carries UDP now.
  std::size_t udp_index();
  void advance_udp(std::size_t seen);

  // Interrupts every lease; answers the live TCP and UDP counts it interrupts.
  std::pair<std::uint64_t, std::uint64_t> interrupt();
  bool is_interrupted() const { return connections_->is_interrupted(); }
  const std::shared_ptr<PoolConnections>& connections() const noexcept { return connections_; }

  SampleLog& samples() noexcept { return samples_; }
  std::vector<SetupSample> samples_since(std::uint64_t ms) const { return samples_.since(ms); }
  std::uint64_t now_ms() const { return samples_.now_ms(); }

  void update_reselect_status(const std::function<void(ReselectStatus&)>& change);
  ReselectStatus reselect_status() const;

  // The candidates in order, the active one first; the pool's lease rides
  // along with the stream. Fails with PoolReplaced once interrupted, with
  // TcpRelay when every candidate failed.
  boost::asio::awaitable<Expected<contract::OpenedTcp, TunRuntimeError>> open_tcp(
      contract::Destination destination) override;
  // A flow's session through the candidate new UDP flows use; the flow keeps
  // it for its life. A candidate that can carry no more moves that index on.
  boost::asio::awaitable<Expected<contract::UdpSessionPtr, TunRuntimeError>> open_udp(
      contract::Destination target, contract::UdpSetupObserver observer) override;
  void renew_for_network_change() override { close_sessions_for_network_change(); }
  // TunOutboundPool { candidate_count: .., active_index: .., network: .. }
  std::string debug_string() const override;

  explicit TunOutboundPool(std::vector<TunOutbound> candidates);

 private:
  mutable std::shared_mutex candidates_lock_;
  std::vector<TunOutbound> candidates_;
  std::atomic<std::uint64_t> active_{0};
  std::atomic<std::uint64_t> udp_index_{0};
  mutable std::mutex reselect_lock_;
  ReselectStatus reselect_;
  std::shared_ptr<PoolConnections> connections_;
  SampleLog samples_;
};

}  // namespace qc::tun
