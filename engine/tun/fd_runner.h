#pragma once
// The tunnel descriptor loop: packets read from the descriptor go to the data
// plane (checked, admitted, with back-pressure); packets the data plane emits
// are written back. Ends on shutdown, on a descriptor failure, or when the
// data plane has failed or gone; then closes the data plane and the descriptor.

#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "pktstack/tun_io.h"
#include "tun/tun_runtime.h"

namespace qc::tun {

using pktstack::TunFdError;
// Success of the descriptor loop carries nothing.
using FdResult = Expected<std::monostate, TunFdError>;

// Checks one packet from the tunnel: 1 to `mtu` bytes and an IPv4 or IPv6
// header consistent with its length.
bool is_valid_tunnel_packet(std::span<const std::uint8_t> packet, std::size_t mtu);

class TunFdRunner {
 public:
  // Takes over the descriptor (whatever the outcome) and the runtime; must run
  // on the connection's event loop.
  static boost::asio::awaitable<Expected<std::unique_ptr<TunFdRunner>, TunFdError>> from_owned_fd(
      int fd, std::unique_ptr<TunRuntime> runtime);
  ~TunFdRunner();

  // Runs until shutdown (success) or an error; then closes the data plane and the descriptor.
  static boost::asio::awaitable<FdResult> run(std::unique_ptr<TunFdRunner> runner);

  TunRuntime& runtime() { return *runtime_; }
  // TunFdRunner { fd: [OWNED], runtime: .. }
  std::string debug_string() const;

  TunFdRunner(pktstack::TunDescriptor descriptor, std::unique_ptr<TunRuntime> runtime)
      : descriptor_(std::move(descriptor)), runtime_(std::move(runtime)) {}

 private:
  boost::asio::awaitable<FdResult> ingress();
  boost::asio::awaitable<FdResult> egress();
  boost::asio::awaitable<FdResult> watch_shutdown();
  boost::asio::awaitable<FdResult> watch_failure();

  pktstack::TunDescriptor descriptor_;
  std::unique_ptr<TunRuntime> runtime_;
};

}  // namespace qc::tun
