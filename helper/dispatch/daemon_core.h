#pragma once
// The daemon's core behind the socket service: the request dispatcher, the
// tunnel lifecycle built on the first request that needs it (after the
// embedded rule pack is installed), and the engine bridge on the platform.
// The service hands it every admitted request through RequestHandler.
//
// Construction needs the platform object and a socket-binder factory (the
// Linux ones in the daemon, fakes in tests); everything else has the daemon's
// defaults.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "helper/dispatch/dispatcher.h"
#include "helper/dispatch/lifecycle_source.h"
#include "helper/lifecycle/tunnel_engine.h"
#include "helper/platform/network_platform.h"
#include "helper/platform/socket_binder.h"
#include "helper/service/request_handler.h"

namespace qv::helper {

struct DaemonCoreSettings {
  platform::NetworkPlatform* platform = nullptr;  // required; outlives the core
  platform::SocketBinderFactory make_binder;      // required
  // Put in front of /var/lib/quorvelin (tests: a scratch directory).
  std::string root_prefix;
  // The pack to install; the executable's own section when empty.
  std::span<const std::uint8_t> embedded_pack;
  // The process's real user id (installation needs root).
  std::function<uid_t()> real_uid;
  // Tests: an engine in place of the bridge over libquorcore (gets the installed pack's path).
  std::function<std::unique_ptr<TunnelEngine>(const std::string& installed_pack)> make_engine;
  Dispatcher::Log log;
};

class DaemonCore : public LifecycleSource, public RequestHandler {
 public:
  explicit DaemonCore(DaemonCoreSettings settings);
  ~DaemonCore() override;

  // LifecycleSource
  TunnelLifecycle& lifecycle() override;
  bool network_clean() const override;
  bool resolver_rebuilt() const override;

  // RequestHandler: the dispatcher's one entry, and the owner's departure.
  void request(std::string text, uint32_t peer_euid, uint64_t id, Reply reply) override;
  void owner_gone() override;
  void shutdown(std::function<void()> done) override;

  // The lifecycle when it was built, without building it.
  TunnelLifecycle* existing_lifecycle();

 private:
  DaemonCoreSettings settings_;
  Dispatcher dispatcher_;
  std::mutex build_mutex_;
  std::unique_ptr<TunnelLifecycle> lifecycle_;
};

}  // namespace qv::helper
