/*
 * Builds the request handler behind the socket server: a Linux network platform with resolver
 * options from the config, wrapped by a DaemonCore that receives every handler call. Construction
 * first puts back what a previous process left behind. restore_network_leftovers does only the
 * resolver part, through its own DNS object built from the same options.
 */
#include "helper/daemon/helper_daemon.h"

#include <unistd.h>

#include "helper/dispatch/daemon_core.h"
#include "helper/platform/linux/linux_network_platform.h"
#include "helper/platform/linux/linux_socket_binder.h"
#include "helper/rules/rule_store.h"

namespace qv::helper {
namespace {

// Both entry points take resolver settings from here, so they look for backups in the same
// rule-store state directory and earlier runtime directory.
platform::linux_net::NetworkPlatformOptions platform_options(const DaemonConfig& config) {
  platform::linux_net::NetworkPlatformOptions options;
  options.dns.bus_address = config.resolver_bus;
  options.dns.resolv_conf_path = config.resolv_conf;
  // Beside the rule packs, on storage that outlives a reboot.
  options.dns.backup_directory = rules::RuleStore(config.state_root).state_directory();
  options.dns.earlier_backup_directory = config.runtime_directory;
  return options;
}

class HelperDaemon final : public RequestHandler {
 public:
  // platform_ is built in the initializer list and its leftovers are restored before the core that
  // drives it exists.
  explicit HelperDaemon(const DaemonConfig& config) : platform_(platform_options(config)) {
    platform_.restore_leftovers();
    DaemonCoreSettings settings;
    settings.platform = &platform_;
    settings.make_binder = [] { return std::make_unique<platform::linux_net::LinuxSocketBinder>(); };
    settings.root_prefix = config.state_root;
    // The real uid is read with getuid on each call and not cached.
    settings.real_uid = [] { return ::getuid(); };
    core_ = std::make_unique<DaemonCore>(std::move(settings));
  }

  void request(std::string text, uint32_t peer_euid, uint64_t id, Reply reply) override {
    core_->request(std::move(text), peer_euid, id, std::move(reply));
  }
  void owner_gone() override { core_->owner_gone(); }
  void shutdown(std::function<void()> done) override { core_->shutdown(std::move(done)); }

 private:
  platform::linux_net::LinuxNetworkPlatform platform_;
  // Declared last: stopped and destroyed before the platform it uses.
  std::unique_ptr<DaemonCore> core_;
};

}  // namespace

std::unique_ptr<RequestHandler> make_helper_daemon(const DaemonConfig& config) {
  return std::make_unique<HelperDaemon>(config);
}

bool restore_network_leftovers(const DaemonConfig& config) {
  return platform::linux_net::make_system_dns(platform_options(config).dns)->restore_leftovers();
}

}  // namespace qv::helper
