#pragma once
// End-to-end harness: a client namespace whose TUN device carries
// 10.77.0.0/24 into the engine's data plane, and a server namespace that the
// engine's event loop lives in, where 10.77.0.1 is a local address. Kernel
// clients in the client namespace reach servers in the server namespace only
// through TUN -> data plane -> protected direct socket.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kit/loop.h"
#include "netns/netns.h"
#include "support/poll.h"
#include "tun/fd_runner.h"
#include "tun/tun_runtime.h"

namespace qc::tun::testing {

inline constexpr const char* kServerAddress = "10.77.0.1";

// Records every socket it is asked to protect; refuses when told to.
class RecordingProtector : public contract::SocketProtector {
 public:
  Expected<void, contract::RuntimeContractError> protect(contract::PlatformSocket socket) override {
    calls.fetch_add(1);
    if (socket.fd() < 0 || refuse.load()) return unexpected(contract::RuntimeContractError::ProtectionRejected);
    return {};
  }
  std::atomic<int> calls{0};
  std::atomic<bool> refuse{false};
};

inline TunRuntimeConfig test_config() {
  TunRuntimeConfig config;
  config.tcp_idle_timeout = std::chrono::seconds(30);
  config.udp_idle_timeout = std::chrono::seconds(30);
  config.mtu = 1500;
  config.packet_channel_capacity = 256;
  config.tcp_channel_capacity = 128;
  config.udp_channel_capacity = 128;
  config.max_tcp_sessions = 64;
  config.max_udp_sessions = 64;
  config.tcp_receive_buffer_bytes = 65536;
  config.tcp_send_buffer_bytes = 65536;
  return config;
}

using qc::testing::poll_while_progress;

// Polls `condition` every 20 ms for at most `limit`: for one event, where no
// count shows the way to it (else poll_while_progress). A right result ends
// the poll at once; only a wrong one waits out the bound.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(120000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

class DataPlaneHarness {
 public:
  struct Options {
    TunRuntimeConfig config = test_config();
    std::shared_ptr<DataPlaneFaults> faults;
    std::vector<std::string> routes = {"10.77.0.0/24"};
    // The outbound, made on the engine's loop (inside the server namespace).
    std::function<TunOutbound(const contract::SharedSocketProtector&)> outbound;
    // The same for an outbound whose making waits (a client that connects first).
    std::function<boost::asio::awaitable<TunOutbound>(const contract::SharedSocketProtector&)> outbound_on_loop;
    // Called once the server namespace exists, before the outbound is made.
    std::function<void(const qc::testing::NetNamespace& server)> prepare_server;
    // The descriptor the data plane takes, given the device's (which it then owns):
    // a bridge may stand in between. Unset: the device's own.
    std::function<int(int device_fd)> tunnel_fd;
  };

  explicit DataPlaneHarness(Options options)
      : client_(make_tun_options(options.routes)), loop_("tun-e2e") {
    must(server_.run(std::string("ip addr add ") + kServerAddress + "/32 dev lo"));
    const int ns_fd = open(("/var/run/netns/" + server_.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) throw std::runtime_error("open server namespace");
    bool entered = false;
    loop_.handle().invoke([&] { entered = setns(ns_fd, CLONE_NEWNET) == 0; });
    close(ns_fd);
    if (!entered) throw std::runtime_error("setns on the engine loop");

    if (options.prepare_server) options.prepare_server(server_);
    protector_ = std::make_shared<RecordingProtector>();
    std::promise<std::string> started;
    auto started_future = started.get_future();
    const int fd = options.tunnel_fd ? options.tunnel_fd(client_.release_fd()) : client_.release_fd();
    auto outbound = options.outbound ? options.outbound(protector_) : default_outbound(protector_);
    boost::asio::co_spawn(
        loop_.executor(),
        run(fd, std::move(outbound), std::move(options.outbound_on_loop), options.config, options.faults,
            std::move(started)),
        boost::asio::detached);
    const std::string failure = started_future.get();
    if (!failure.empty()) throw std::runtime_error("data plane start: " + failure);
  }

  ~DataPlaneHarness() {
    stop();
    loop_.stop();
    loop_.join();
  }

  // Signals shutdown and waits for the descriptor loop's result.
  std::string stop() {
    if (!finished_.valid()) return result_;
    if (shutdown_) loop_.handle().post([s = shutdown_] { s->send(true); });
    if (finished_.wait_for(std::chrono::seconds(20)) == std::future_status::ready) result_ = finished_.get();
    return result_;
  }
  // The descriptor loop's result once it ended on its own, else nothing.
  std::optional<std::string> ended_within(std::chrono::milliseconds limit) {
    if (!finished_.valid()) return result_;
    if (finished_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    result_ = finished_.get();
    return result_;
  }

  TunDiagnosticsSnapshot counters() const { return diagnostics_->snapshot(); }
  // Connections holding a TCP admission slot now.
  std::size_t admitted() const { return admission_->size(); }
  const std::shared_ptr<TunNetworkReset>& network_reset() const { return network_reset_; }
  qc::testing::NetNamespace& client() { return client_.ns(); }
  qc::testing::NetNamespace& server() { return server_; }
  RecordingProtector& protector() { return *protector_; }
  kit::LoopHandle loop() { return loop_.handle(); }

  static void must(int status) {
    if (status != 0) throw std::runtime_error("command failed");
  }

 private:
  static qc::testing::TunOptions make_tun_options(const std::vector<std::string>& routes) {
    qc::testing::TunOptions options;
    options.routes = routes;
    return options;
  }

  static TunOutbound default_outbound(const contract::SharedSocketProtector& protector) {
    auto connector = contract::DirectConnector::create(std::chrono::seconds(3), protector, true);
    return TunOutbound::direct(std::make_shared<const contract::DirectConnector>(std::move(*connector)));
  }

  boost::asio::awaitable<void> run(
      int fd, TunOutbound outbound,
      std::function<boost::asio::awaitable<TunOutbound>(const contract::SharedSocketProtector&)> on_loop,
      TunRuntimeConfig config, std::shared_ptr<DataPlaneFaults> faults, std::promise<std::string> started) {
    if (on_loop) outbound = co_await on_loop(protector_);
    auto runtime = co_await TunRuntime::start(std::move(outbound), config, std::move(faults));
    if (!runtime) {
      close(fd);
      started.set_value(runtime.error().message());
      co_return;
    }
    diagnostics_ = (*runtime)->diagnostics();
    admission_ = (*runtime)->admission();
    network_reset_ = (*runtime)->network_reset();
    shutdown_ = (*runtime)->shutdown_sender();
    auto runner = co_await TunFdRunner::from_owned_fd(fd, std::move(*runtime));
    if (!runner) {
      started.set_value(runner.error().message());
      co_return;
    }
    std::promise<std::string> finished;
    finished_ = finished.get_future();
    started.set_value("");
    auto result = co_await TunFdRunner::run(std::move(*runner));
    finished.set_value(result ? "ok" : result.error().message());
  }

  qc::testing::NetnsTun client_;
  qc::testing::NetNamespace server_;
  kit::Loop loop_;
  std::shared_ptr<RecordingProtector> protector_;
  std::shared_ptr<TunDiagnostics> diagnostics_;
  std::shared_ptr<TcpAdmission> admission_;
  std::shared_ptr<TunNetworkReset> network_reset_;
  std::shared_ptr<kit::WatchSender<bool>> shutdown_;
  std::future<std::string> finished_;
  std::string result_;
};

// Skips the test when namespaces or TUN are unavailable.
#define QV_REQUIRE_NETNS()                                                    \
  do {                                                                        \
    if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason; \
  } while (0)

}  // namespace qc::tun::testing
