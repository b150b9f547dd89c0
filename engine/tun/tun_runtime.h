#pragma once
// The data plane of one running connection: started on the connection's event
// loop with its outbound, fed with the tunnel's packets and drained of the
// packets for the tunnel; a supervisor keeps it rebuilt until it gives up.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kit/channel.h"
#include "kit/task_set.h"
#include "kit/watch.h"
#include "tun/admission.h"
#include "tun/data_plane.h"
#include "tun/diagnostics.h"
#include "tun/outbound.h"
#include "tun/tun_runtime_config.h"

namespace qc::tun {

class TunRuntime {
 public:
  // Validates (ConfigInvalid), builds the first packet stack (EngineSetup) and
  // starts the supervisor on the current event loop.
  static boost::asio::awaitable<Expected<std::unique_ptr<TunRuntime>, TunRuntimeError>> start(
      TunOutbound outbound, TunRuntimeConfig config, std::shared_ptr<DataPlaneFaults> faults = nullptr);
  TunRuntime(const TunRuntime&) = delete;
  TunRuntime& operator=(const TunRuntime&) = delete;
  // Signals shutdown and aborts the supervisor without waiting.
  ~TunRuntime();

  bool is_failed() const noexcept { return failure_->is_set(); }
  // Signals shutdown, aborts the supervisor and waits until it has ended.
  static boost::asio::awaitable<void> close(std::unique_ptr<TunRuntime> runtime);

  std::size_t mtu() const noexcept { return mtu_; }
  const std::shared_ptr<TunDiagnostics>& diagnostics() const noexcept { return diagnostics_; }
  const std::shared_ptr<TunNetworkReset>& network_reset() const noexcept { return network_reset_; }
  const std::shared_ptr<TcpAdmission>& admission() const noexcept { return admission_; }
  const std::shared_ptr<FailureFlag>& failure() const noexcept { return failure_; }
  kit::ChannelSender<Packet>& inbound_packets() noexcept { return inbound_packets_; }
  kit::ChannelReceiver<Packet>& outbound_packets() noexcept { return outbound_packets_; }
  ShutdownReceiver shutdown_receiver() const { return shutdown_->subscribe(); }
  // The shutdown signal's sending side: true stops the data plane and the descriptor loop.
  const std::shared_ptr<kit::WatchSender<bool>>& shutdown_sender() const noexcept { return shutdown_; }
  // TunRuntime { mtu: .., failed: .., .. }
  std::string debug_string() const;

 private:
  TunRuntime(boost::asio::any_io_executor executor, std::size_t mtu, kit::ChannelSender<Packet> inbound,
             kit::ChannelReceiver<Packet> outbound);

  kit::TaskSet tasks_;
  kit::ChannelSender<Packet> inbound_packets_;
  kit::ChannelReceiver<Packet> outbound_packets_;
  std::shared_ptr<kit::WatchSender<bool>> shutdown_ = std::make_shared<kit::WatchSender<bool>>(false);
  std::shared_ptr<FailureFlag> failure_ = std::make_shared<FailureFlag>();
  std::shared_ptr<TcpAdmission> admission_;
  std::shared_ptr<TunDiagnostics> diagnostics_ = std::make_shared<TunDiagnostics>();
  std::shared_ptr<TunNetworkReset> network_reset_ = std::make_shared<TunNetworkReset>();
  std::size_t mtu_;
};

}  // namespace qc::tun
