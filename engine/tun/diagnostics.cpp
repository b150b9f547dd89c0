/*
 * Sorts each TCP failure into a relaxed atomic counter, keeps the newest failure texts under their
 * own mutexes, and folds the close statistics of each data-plane build into two running totals.
 * snapshot() copies all of it into one value. Each counter is read on its own, so one snapshot
 * need not show a single instant across counters.
 */
#include "tun/diagnostics.h"

namespace qc::tun {

void TunDiagnostics::record_tcp_failure(const TunRuntimeError& error) {
  switch (error.kind()) {
    case TunRuntimeError::Kind::PoolReplaced:
      return;
    case TunRuntimeError::Kind::BlockedByPolicy:
      add(tcp_policy_blocks);
      return;
    case TunRuntimeError::Kind::Idle:
      add(tcp_idle_expirations);
      return;
    default:
      add(tcp_session_failures);
      // The message is built before the lock is taken, so the lock covers only the move into the
      // field.
      std::string text = error.message();
      std::lock_guard lock(last_error_mutex_);
      last_tcp_session_error_ = std::move(text);
  }
}

void TunDiagnostics::record_data_plane_failure(std::string text) {
  std::lock_guard lock(failure_mutex_);
  data_plane_failure_ = std::move(text);
}

void TunDiagnostics::install_close_stats(std::shared_ptr<pktstack::TcpCloseStats> stats) {
  std::lock_guard lock(close_stats_mutex_);
  // Only a different object is retired. Reinstalling the same pointer would otherwise add its
  // counts to the retired totals while it keeps being read live, counting them twice.
  if (close_stats_ && close_stats_ != stats) {
    retired_orphaned_after_response_ += close_stats_->orphaned_after_response();
    retired_resets_after_response_ += close_stats_->resets_after_response();
  }
  close_stats_ = std::move(stats);
}

TunDiagnosticsSnapshot TunDiagnostics::snapshot() const {
  std::shared_ptr<pktstack::TcpCloseStats> stats;
  TunDiagnosticsSnapshot out;
  {
    std::lock_guard lock(close_stats_mutex_);
    // Copying the pointer under the lock keeps the statistics alive, so their counters can be read
    // after the lock is released.
    stats = close_stats_;
    out.tcp_orphaned_after_response = retired_orphaned_after_response_;
    out.tcp_resets_after_response = retired_resets_after_response_;
  }
  auto read = [](const Counter& counter) { return counter.load(std::memory_order_relaxed); };
  out.tcp_session_failures = read(tcp_session_failures);
  out.tcp_policy_blocks = read(tcp_policy_blocks);
  out.tcp_idle_expirations = read(tcp_idle_expirations);
  out.tcp_admission_drops = read(tcp_admission_drops);
  out.tcp_peer_closed_sessions = read(tcp_peer_closed_sessions);
  out.tcp_network_resets = read(tcp_network_resets);
  out.udp_packet_drops = read(udp_packet_drops);
  out.udp_flow_errors = read(udp_flow_errors);
  out.udp_network_resets = read(udp_network_resets);
  // Empty before the first install. Then the totals are only what earlier builds counted, for
  // example retired 5 plus the live build's 3 gives 8.
  if (stats) {
    out.tcp_orphaned_after_response += stats->orphaned_after_response();
    out.tcp_resets_after_response += stats->resets_after_response();
  }
  {
    // Each record method holds only one of these two mutexes, so taking both here in a fixed order
    // forms no cycle with them.
    std::lock_guard first(last_error_mutex_);
    std::lock_guard second(failure_mutex_);
    out.last_tcp_session_error = last_tcp_session_error_;
    out.data_plane_failure = data_plane_failure_;
  }
  out.data_plane_restarts = read(data_plane_restarts);
  return out;
}

}  // namespace qc::tun
