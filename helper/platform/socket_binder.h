#pragma once
// Keeps the engine's own sockets on the physical network while the tunnel's
// routes send everything else into the TUN device, and tells the engine when
// the physical network it stands on has changed. One binder per engine
// connection: created before the TUN device, waited on until ready, handed to
// the engine as the protection context, stopped when the connection ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

namespace qv::helper::platform {

class SocketBinder {
 public:
  virtual ~SocketBinder() = default;

  // Starts watching the network; later calls do nothing.
  virtual void start_monitoring() = 0;

  // Returns once a physical interface is known. Throws PlatformError (socket-
  // binding domain): "QuorCore 等待物理网络接口超时" (+ "（" + last failure + "）")
  // on time-out, "QuorCore 没有可用的物理网络接口" when stopped first.
  virtual void wait_until_ready(std::chrono::duration<double> timeout) = 0;

  // Binds one socket to the chosen interface; true when bound. Called from any
  // number of engine threads at once.
  virtual bool bind(int32_t fd) = 0;

  // Installs the network-change handler and begins reporting, atomically, and
  // only while started and not stopped. Returns true when the physical network
  // already changed since the first one seen (the caller then reports one
  // change at once). The handler runs on the binder's own thread, never under
  // its lock.
  virtual bool begin_reporting(std::function<void()> on_network_change) = 0;

  // The status reply's "quorCoreSocketBinding" object: interfaceName,
  // interfaceIndex, successfulBindings, failedBindings, lastFailure,
  // networkChangesReported, transitionHistory.
  virtual nlohmann::json diagnostics() const = 0;

  // Ends monitoring and reporting; afterwards every bind fails. Does nothing on
  // a binder that was never started.
  virtual void stop() = 0;
};

using SocketBinderFactory = std::function<std::unique_ptr<SocketBinder>()>;

// The protection callback given to the engine (qc_protect_socket_fn): context
// is a SocketBinder*, used without taking ownership. Null context gives 0;
// otherwise 1 when bound, 0 when not.
int32_t socket_binding_callback(int32_t fd, void* context);

}  // namespace qv::helper::platform
