#pragma once
// Pointing the system resolver at the tunnel's DNS servers, and taking it back.
// systemd-resolved gets per-link settings over D-Bus when it runs; otherwise
// the resolv.conf file is replaced, with a backup that is restored on revert
// and on every daemon start. The backup lives on persistent storage: a daemon
// that dies with the tunnel up, followed by a reboot, must still find it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::helper::platform::linux_net {

struct DnsSettingsOptions {
  // D-Bus address of the bus resolved listens on; empty for the system bus.
  std::string bus_address;
  // The file the fallback replaces, and where its backup lives.
  std::string resolv_conf_path = "/etc/resolv.conf";
  std::string backup_directory = "/var/lib/quorvelin";
  // Where earlier builds kept the backup (lost at a reboot); one found there
  // is still put back. Empty: none.
  std::string earlier_backup_directory;
  // Where the system keeps its own resolver files, for when the backup of
  // resolv.conf is lost or refused: resolved's stub (taken only while
  // resolved runs) and NetworkManager's file. Empty: not looked for.
  std::string resolved_stub = "/run/systemd/resolve/stub-resolv.conf";
  std::string manager_resolv_conf = "/run/NetworkManager/resolv.conf";
};

class DnsSettings {
 public:
  virtual ~DnsSettings() = default;
  // Throws PlatformError: "无法设置 VPN 的域名解析" when no resolver can be
  // reached, "VPN 域名解析设置未生效" when the settings are refused.
  virtual void apply(uint32_t ifindex, const std::vector<std::string>& servers) = 0;
  // True once the system no longer uses the tunnel's settings; false leaves
  // them to be reverted again by the next call.
  virtual bool revert(uint32_t ifindex) noexcept = 0;
  // A backup a previous daemon process left behind is put back. False when
  // one was left and could not be put back (the reason is logged).
  virtual bool restore_leftovers() noexcept = 0;
  // True when a revert or restore_leftovers had to rebuild resolv.conf
  // because no backup of the system's own file was left; cleared by the next
  // apply. May be read from any thread.
  virtual bool rebuilt() const noexcept = 0;
};

// resolved over sd-bus on the given bus.
class ResolvedDns {
 public:
  explicit ResolvedDns(std::string bus_address) : bus_address_(std::move(bus_address)) {}
  // Whether org.freedesktop.resolve1 has an owner on the bus.
  bool running() const;
  // SetLinkDNS, SetLinkDomains ("~."), SetLinkDefaultRoute (true); 0 or the
  // first failing call's errno-style code (negative sd-bus result negated).
  int apply(uint32_t ifindex, const std::vector<std::string>& servers) const;
  int revert(uint32_t ifindex) const;

 private:
  std::string bus_address_;
};

// The resolv.conf fallback. The backup is read back like any file the daemon
// did not write: without following a link at its end and without waiting, a
// regular file of root's with one name, text of at most 64 KiB with no NUL or
// other control bytes; or a link of root's that points at a resolver file
// (is_resolver_link). A backup that fails these checks is never installed:
// it is renamed to "resolv.conf.backup.refused", the refusal is logged, the
// restore fails and resolv.conf stays as it is. The same checks hold for the
// file the first tunnel backs up, so no backup is ever taken that its restore
// would refuse.
class ResolvConfDns {
 public:
  ResolvConfDns(std::string path, std::string backup_directory)
      : path_(std::move(path)), backup_directory_(std::move(backup_directory)) {}
  // True when the file is resolved's stub (a link into /run/systemd/resolve),
  // which is never touched while resolved is down.
  bool is_resolved_stub() const;
  // Backs the current file up (unless a backup of an earlier tunnel exists) and
  // writes the servers; 0 or an errno.
  int apply(const std::vector<std::string>& servers) const;
  // Puts the backup back and removes it; 0 (also when there is none, or when
  // someone else has rewritten the file since) or an errno: EINVAL when the
  // backup was refused and set aside.
  int restore() const;
  // For when the system's own file is lost (no backup, or a refused one):
  // resolv.conf becomes a link to the first of `system_files` that reads as
  // the system's resolver file (judged as a backup link is), else a file
  // without servers. 0 or an errno; `how` says which.
  int rebuild(const std::vector<std::string>& system_files, std::string* how) const;
  // Whether the file still holds the tunnel's servers (our own marked text):
  // after a restore, the system's own file never came back.
  bool holds_tunnel_servers() const;
  // Whether a link to `target` (relative to the file's directory) leads to a
  // resolver file: followed link by link to where it finally ends, every
  // folder, link and file on the way existing and root's (a folder others may
  // write only if sticky), ending at a file no one else may write whose name
  // ends in "resolv.conf" below /run, /var/run or /etc or beside the file
  // itself (systemd-resolved's stub-resolv.conf, NetworkManager's and
  // resolvconf's resolv.conf), and not the file itself. Only that file may be
  // missing yet, in a folder only root may write. A link anywhere else
  // (/etc/shadow, a user's folder, also one not made yet) would let whatever
  // writes the resolver's file write there, or its owner choose the resolver.
  bool is_resolver_link(const std::string& target) const;
  // The text written for the servers.
  static std::string content_for(const std::vector<std::string>& servers);

 private:
  std::string backup_path() const;
  std::string path_;
  std::string backup_directory_;
};

std::unique_ptr<DnsSettings> make_system_dns(const DnsSettingsOptions& options);

}  // namespace qv::helper::platform::linux_net
