#pragma once
// The data plane's counters and last texts for the status document, and the
// network-change signal. Both outlive every rebuild of the data plane and are
// read and signalled from other threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/watch.h"
#include "pktstack/tcp.h"
#include "tun/tun_error.h"

namespace qc::tun {

struct TunDiagnosticsSnapshot {
  std::optional<std::string> last_tcp_session_error;
  std::optional<std::string> data_plane_failure;
  std::uint64_t tcp_session_failures = 0;
  std::uint64_t tcp_policy_blocks = 0;
  std::uint64_t tcp_idle_expirations = 0;
  std::uint64_t tcp_admission_drops = 0;
  std::uint64_t tcp_peer_closed_sessions = 0;
  std::uint64_t tcp_network_resets = 0;
  std::uint64_t udp_packet_drops = 0;
  std::uint64_t udp_flow_errors = 0;
  std::uint64_t udp_network_resets = 0;
  std::uint64_t tcp_orphaned_after_response = 0;
  std::uint64_t tcp_resets_after_response = 0;
  std::uint64_t data_plane_restarts = 0;
  friend bool operator==(const TunDiagnosticsSnapshot&, const TunDiagnosticsSnapshot&) = default;
};

class TunDiagnostics {
 public:
  using Counter = std::atomic<std::uint64_t>;
  static void add(Counter& counter, std::uint64_t n = 1) noexcept { counter.fetch_add(n, std::memory_order_relaxed); }

  Counter tcp_session_failures{0};
  Counter tcp_policy_blocks{0};
  Counter tcp_idle_expirations{0};
  Counter tcp_admission_drops{0};
  Counter tcp_peer_closed_sessions{0};  // a connection ended by the client closing it
  Counter tcp_network_resets{0};
  Counter udp_packet_drops{0};
  Counter udp_flow_errors{0};
  Counter udp_network_resets{0};
  Counter data_plane_restarts{0};

  // Idle and policy blocks have their own counters, a replaced pool is not
  // counted; everything else is a failure whose text becomes the last error.
  void record_tcp_failure(const TunRuntimeError& error);
  void record_data_plane_failure(std::string text);
  // The close statistics of the newest build. Like every other counter, the
  // two they feed keep counting across rebuilds: what the replaced build
  // counted is carried over.
  void install_close_stats(std::shared_ptr<pktstack::TcpCloseStats> stats);
  TunDiagnosticsSnapshot snapshot() const;

 private:
  mutable std::mutex last_error_mutex_;
  std::optional<std::string> last_tcp_session_error_;
  mutable std::mutex failure_mutex_;
  std::optional<std::string> data_plane_failure_;
  mutable std::mutex close_stats_mutex_;
  std::shared_ptr<pktstack::TcpCloseStats> close_stats_;
  std::uint64_t retired_orphaned_after_response_ = 0;  // guarded by close_stats_mutex_
  std::uint64_t retired_resets_after_response_ = 0;    // guarded by close_stats_mutex_
};

// The network-change generation (starts at 0, only grows). reset() may be
// called from any thread; subscribers compare generations.
class TunNetworkReset {
 public:
  TunNetworkReset() : sender_(std::uint64_t{0}) {}
  void reset() {
    sender_.send_modify([](std::uint64_t& generation) { ++generation; });
  }
  std::uint64_t generation() const { return sender_.borrow(); }
  kit::WatchReceiver<std::uint64_t> subscribe() const { return sender_.subscribe(); }

 private:
  kit::WatchSender<std::uint64_t> sender_;
};

}  // namespace qc::tun
