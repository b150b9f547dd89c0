#pragma once
// The engine's data plane behind the registry's seam: a started TunRuntime,
// joined to the tunnel descriptor by a TunFdRunner once the connection attaches.

#include <memory>

#include "registry/prepared_runtime.h"
#include "tun/tun_runtime.h"

namespace qc::registry {

class TunDataPlane final : public DataPlane {
 public:
  explicit TunDataPlane(std::unique_ptr<tun::TunRuntime> runtime);

  std::shared_ptr<tun::TunDiagnostics> diagnostics() const override { return diagnostics_; }
  std::shared_ptr<tun::TunNetworkReset> network_reset() const override { return network_reset_; }
  // The stop signal reaches the data plane as its shutdown signal, so the
  // descriptor loop ends with success and closes everything itself.
  boost::asio::awaitable<std::optional<DescriptorTask>> run_on_descriptor(int fd,
                                                                         kit::WatchReceiver<bool> stop) && override;

 private:
  std::unique_ptr<tun::TunRuntime> runtime_;
  std::shared_ptr<tun::TunDiagnostics> diagnostics_;
  std::shared_ptr<tun::TunNetworkReset> network_reset_;
};

}  // namespace qc::registry
