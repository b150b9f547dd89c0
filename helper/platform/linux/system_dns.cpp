// Chooses resolved or the resolv.conf fallback at each apply and reverts
// through whichever was used.

#include <errno.h>
#include <net/if.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "helper/platform/linux/dns_settings.h"
#include "helper/platform/platform_error.h"

namespace qv::helper::platform::linux_net {
namespace {

class SystemDns final : public DnsSettings {
 public:
  explicit SystemDns(const DnsSettingsOptions& options)
      : resolved_(options.bus_address),
        file_(options.resolv_conf_path, options.backup_directory),
        earlier_file_(options.resolv_conf_path, options.earlier_backup_directory),
        resolved_stub_(options.resolved_stub),
        manager_file_(options.manager_resolv_conf) {
    has_earlier_ = !options.earlier_backup_directory.empty() &&
                   options.earlier_backup_directory != options.backup_directory;
  }

  void apply(uint32_t ifindex, const std::vector<std::string>& servers) override {
    rebuilt_ = false;
    if (resolved_.running()) {
      applied_ = Applied::resolved;
      if (int error = resolved_.apply(ifindex, servers); error != 0) {
        std::fprintf(stderr, "VPN DNS setup failed: resolved (%s)\n", strerrorname_np(error) ? strerrorname_np(error) : "?");
        throw PlatformError::daemon("VPN 域名解析设置未生效");
      }
      return;
    }
    if (file_.is_resolved_stub()) throw PlatformError::daemon("无法设置 VPN 的域名解析");
    applied_ = Applied::file;
    if (int error = file_.apply(servers); error != 0) {
      std::fprintf(stderr, "VPN DNS setup failed: resolv.conf (%s)\n", strerrorname_np(error) ? strerrorname_np(error) : "?");
      throw PlatformError::daemon("VPN 域名解析设置未生效");
    }
  }

  bool revert(uint32_t ifindex) noexcept override {
    switch (applied_) {
      case Applied::none:
        return true;
      case Applied::resolved: {
        // resolved forgets a link's settings when the link goes away.
        char name[IF_NAMESIZE];
        if (resolved_.revert(ifindex) != 0 && if_indextoname(ifindex, name) != nullptr) return false;
        break;
      }
      case Applied::file: {
        // No backup to put back (lost, or refused and set aside): the tunnel's
        // servers still go. Any other failure is tried again.
        const int error = file_.restore();
        if (error != 0 && error != EINVAL) return false;
        if (file_.holds_tunnel_servers() && !rebuild()) return false;
        break;
      }
    }
    applied_ = Applied::none;
    return true;
  }

  bool restore_leftovers() noexcept override {
    bool restored = put_back(file_);
    if (has_earlier_) restored = put_back(earlier_file_) && restored;
    // The system's own file did not come back: the dead tunnel's servers
    // still go, and the restore counts as failed.
    if (file_.holds_tunnel_servers()) {
      (void)rebuild();
      return false;
    }
    return restored;
  }

  bool rebuilt() const noexcept override { return rebuilt_; }

 private:
  static bool put_back(const ResolvConfDns& file) noexcept {
    const int error = file.restore();
    if (error != 0) {
      std::fprintf(stderr, "the resolver's backup was not restored (%s)\n",
                   strerrorname_np(error) ? strerrorname_np(error) : "?");
    }
    return error == 0;
  }

  // resolv.conf holds the tunnel's servers and no backup of the system's own
  // file is left: rebuilt from what the system keeps (resolved's stub while it
  // runs, NetworkManager's file), else without servers.
  bool rebuild() noexcept {
    std::vector<std::string> sources;
    if (!resolved_stub_.empty() && resolved_.running()) sources.push_back(resolved_stub_);
    sources.push_back(manager_file_);
    std::string how;
    const int error = file_.rebuild(sources, &how);
    if (error != 0) {
      std::fprintf(stderr, "resolv.conf keeps the tunnel's servers: no backup of the system's own is left, and "
                   "it could not be rebuilt (%s)\n", strerrorname_np(error) ? strerrorname_np(error) : "?");
      return false;
    }
    std::fprintf(stderr, "no backup of the system's own resolv.conf is left: the tunnel's servers are gone, %s\n",
                 how.c_str());
    rebuilt_ = true;
    return true;
  }

  enum class Applied { none, resolved, file };
  ResolvedDns resolved_;
  ResolvConfDns file_;
  ResolvConfDns earlier_file_;
  std::string resolved_stub_;
  std::string manager_file_;
  bool has_earlier_ = false;
  Applied applied_ = Applied::none;
  std::atomic<bool> rebuilt_ = false;  // read by the replies' thread
};

}  // namespace

std::unique_ptr<DnsSettings> make_system_dns(const DnsSettingsOptions& options) {
  return std::make_unique<SystemDns>(options);
}

}  // namespace qv::helper::platform::linux_net
