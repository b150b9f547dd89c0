/*
 * Stops the tunnel in two steps inside a coroutine. The daemon is asked to "stop" and its checked
 * reply is kept. Then the previous generation's stop runs, and only that stop's failure replaces
 * the daemon's result. ControllerStopper adapts the fresh-intent variant to the TunnelStopper
 * interface.
 */
#include "app/backend/daemon/tunnel_stop.h"

#include "app/backend/daemon/intents.h"
#include "app/backend/daemon/service_controller.h"

namespace qv::app::daemon {
namespace {

using quorvelin_core::Result;

constexpr const char* kPreviousNotStopped = "旧版 VPN 尚未停止，请稍后重试";

class ControllerStopper : public TunnelStopper {
 public:
  boost::asio::awaitable<Result<void>> stop() override {
    auto stopped = co_await stop_tunnel();
    if (!stopped.ok()) co_return Result<void>::failure(stopped.message());
    co_return Result<void>::success();
  }
};

}  // namespace

boost::asio::awaitable<Result<helper::DaemonReply>> stop_tunnel(helper::Intent intent) {
  auto stopped = checked(co_await ask(command::Stop{}, intent));
  // This runs even when the daemon refused, so a failed daemon stop never skips the previous
  // generation's stop.
  if (auto previous = co_await stop_previous_vpn(); !previous.ok()) {
    co_return Result<helper::DaemonReply>::failure(previous.message());
  }
  co_return stopped;
}

boost::asio::awaitable<Result<helper::DaemonReply>> stop_tunnel() { co_return co_await stop_tunnel(next_intent()); }

boost::asio::awaitable<Result<void>> stop_previous_vpn() {
  auto stopped = checked(co_await ask_previous_stop());
  if (!stopped.ok()) co_return Result<void>::failure(stopped.message());
  // Only a networkClean of exactly true counts as stopped; any other answer fails with the fixed
  // retry message.
  if (stopped.value().envelope.network_clean != true) co_return Result<void>::failure(kPreviousNotStopped);
  // The previous engine's privileged control tool and its root process never
  // existed on Linux: nothing more to stop.
  co_return Result<void>::success();
}

std::shared_ptr<TunnelStopper> tunnel_stopper() { return std::make_shared<ControllerStopper>(); }

}  // namespace qv::app::daemon
