/*
 * Adapts a started TunRuntime to the registry's DataPlane. The constructor takes the diagnostics
 * and network-reset handles first, so they stay readable after run_on_descriptor, callable once on
 * an rvalue, has moved the runtime out. Attaching wraps the owned descriptor in a TunFdRunner and
 * returns a task that runs the loop, while a detached coroutine on the same executor turns the
 * stop watch into the runtime's shutdown.
 */
#include "registry/tun_data_plane.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "tun/fd_runner.h"

namespace qc::registry {
namespace {

namespace asio = boost::asio;

// Passes the connection's stop signal (or its sender going away) on as the
// data plane's shutdown. Ends with the loop when no stop comes.
asio::awaitable<void> forward_stop(kit::WatchReceiver<bool> stop, std::shared_ptr<kit::WatchSender<bool>> shutdown) {
  co_await stop.wait_until([](bool stopping) { return stopping; });
  shutdown->send(true);
}

asio::awaitable<bool> run_until_stopped(std::unique_ptr<tun::TunFdRunner> runner, kit::WatchReceiver<bool> stop) {
  auto shutdown = runner->runtime().shutdown_sender();
  asio::co_spawn(co_await asio::this_coro::executor, forward_stop(std::move(stop), std::move(shutdown)),
                 asio::detached);
  auto result = co_await tun::TunFdRunner::run(std::move(runner));
  co_return result.has_value();
}

asio::awaitable<std::optional<DataPlane::DescriptorTask>> attach_descriptor(int fd,
                                                                            std::unique_ptr<tun::TunRuntime> runtime,
                                                                            kit::WatchReceiver<bool> stop) {
  // With the runtime already moved out, the descriptor is still closed here, because its ownership
  // came with the call.
  if (!runtime) {
    if (fd >= 0) ::close(fd);
    co_return std::nullopt;
  }
  auto runner = co_await tun::TunFdRunner::from_owned_fd(fd, std::move(runtime));
  if (!runner) co_return std::nullopt;
  // The task is returned unstarted; awaiting it runs the loop and yields true when the runner ends
  // with a value.
  co_return run_until_stopped(std::move(*runner), std::move(stop));
}

}  // namespace

// runtime_ is declared before the two handles, so it is set before they are read from it.
TunDataPlane::TunDataPlane(std::unique_ptr<tun::TunRuntime> runtime)
    : runtime_(std::move(runtime)),
      diagnostics_(runtime_->diagnostics()),
      network_reset_(runtime_->network_reset()) {}

asio::awaitable<std::optional<DataPlane::DescriptorTask>> TunDataPlane::run_on_descriptor(
    int fd, kit::WatchReceiver<bool> stop) && {
  return attach_descriptor(fd, std::move(runtime_), std::move(stop));
}

}  // namespace qc::registry
