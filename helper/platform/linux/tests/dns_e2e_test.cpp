// DNS settings against real peers: resolved's stand-in (python3-dbusmock) on a
// private bus, and the resolv.conf fallback on /etc/resolv.conf itself inside a
// private mount namespace (a temporary file bind-mounted over it), through a
// daemon killed with SIGKILL and a new one started.

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/platform/linux/linux_network_platform.h"
#include "helper/platform/linux/tests/platform_test_support.h"
#include "helper/platform/platform_error.h"

namespace qv::helper::platform::linux_net {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// One IPv4 and one IPv6 server, so SetLinkDNS must encode both families.
TunPlan test_plan() {
  TunPlan plan;
  plan.mtu = 1400;
  plan.ipv4_address = "198.18.0.1";
  plan.ipv4_prefix = 30;
  plan.dns_servers = {"198.18.0.2", "fd00:19::2"};
  return plan;
}

std::string dbus_bytes(const std::vector<int>& bytes) {
  std::string text;
  for (int b : bytes) text += (text.empty() ? "" : ", ") + std::string("dbus.Byte(") + std::to_string(b) + ")";
  return text;
}

// family is the Linux address family as sent: 2 for AF_INET, 10 for AF_INET6.
std::string dbus_server(int family, const std::vector<int>& bytes) {
  return "dbus.Struct((dbus.Int32(" + std::to_string(family) + "), dbus.Array([" + dbus_bytes(bytes) +
         "], signature=dbus.Signature('y'))), signature=None)";
}

TEST(ResolvedDnsTest, LinkSettingsGoToResolvedAndRevertLinkOnReset) {
  if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is missing";
  if (qc::testing::run_command("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-dbusmock is missing";
  }
  TempDir dir;
  testing::ResolvedStandIn resolved(dir);
  write_text(dir.file("resolv.conf"), "nameserver 192.0.2.1\n");
  NetworkPlatformOptions options;
  options.dns.bus_address = resolved.address();
  options.dns.resolv_conf_path = dir.file("resolv.conf");
  options.dns.backup_directory = dir.file("run");

  // The TUN device is made inside a private network namespace; its index is kept because every
  // expected call carries it.
  qc::testing::NetNamespace ns;
  uint32_t ifindex = 0;
  ns.enter_and_call([&] {
    LinuxNetworkPlatform platform(options);
    int engine_fd = platform.open_tun(test_plan());
    ifindex = if_nametoindex(platform.interface_name().c_str());
    platform.reset();
    EXPECT_TRUE(platform.clean());
    close(engine_fd);
  });
  const std::string link = std::to_string(ifindex);
  // fd00:19::2 in bytes: fd,00 gives 253,0; 0019 gives 0,25; then zeros up to a final 2.
  const std::vector<std::string> expected = {
      "SetLinkDNS " + link + " [" + dbus_server(2, {198, 18, 0, 2}) + ", " +
          dbus_server(10, {253, 0, 0, 25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}) + "]",
      "SetLinkDomains " + link + " [dbus.Struct((dbus.String('.'), dbus.Boolean(True)), signature=None)]",
      "SetLinkDefaultRoute " + link + " True",
      "RevertLink " + link,
  };
  EXPECT_TRUE(testing::poll_while_progress([&] { return resolved.calls().size() >= expected.size(); },
                                           [&] { return resolved.calls().size(); }));
  EXPECT_EQ(resolved.calls(), expected);
  // With resolved running the file is left alone.
  EXPECT_EQ(read_text(dir.file("resolv.conf")), "nameserver 192.0.2.1\n");
}

TEST(ResolvedDnsTest, RefusedLinkSettingsFailTheOpenAndAreRevertedWithTheDevice) {
  if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  if (qc::testing::run_command("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-dbusmock is missing";
  }
  TempDir dir;
  testing::ResolvedStandIn resolved(dir, R"({"refuse_dns": true})");
  NetworkPlatformOptions options;
  options.dns.bus_address = resolved.address();
  options.dns.resolv_conf_path = dir.file("resolv.conf");
  options.dns.backup_directory = dir.file("run");
  qc::testing::NetNamespace ns;
  ns.enter_and_call([&] {
    LinuxNetworkPlatform platform(options);
    try {
      platform.open_tun(test_plan());
      ADD_FAILURE() << "opened although resolved refused the link";
    } catch (const PlatformError& error) {
      // SystemDns throws this text when resolved is running but its apply fails.
      EXPECT_EQ(error.description(), "VPN 域名解析设置未生效");
    }
    EXPECT_TRUE(platform.clean());
  });
  std::string links;
  ns.run("ip -o link show", &links);
  // The failed open must also remove the device it created.
  EXPECT_EQ(links.find("qvtun"), std::string::npos) << links;
  // The refused call, the stand-in's note of its refusal, and the revert; nothing else.
  EXPECT_TRUE(testing::poll_while_progress([&] { return resolved.calls().size() >= 3; },
                                           [&] { return resolved.calls().size(); }));
  std::vector<std::string> calls = resolved.calls();
  // Exactly three: apply stops at the refused SetLinkDNS, so no SetLinkDomains or
  // SetLinkDefaultRoute follows.
  ASSERT_EQ(calls.size(), 3u) << nlohmann::json(calls).dump(1);
  EXPECT_EQ(calls[0].rfind("SetLinkDNS ", 0), 0u);
  EXPECT_EQ(calls[1], "SetLinkDNS raised: org.freedesktop.resolve1.LinkBusy: link refused");
  EXPECT_EQ(calls[2].rfind("RevertLink ", 0), 0u);
}

// Runs in a child process inside its own mount namespace; answers a bit mask of
// the checks that failed (0 when all held).
int resolv_conf_through_a_crash(const std::string& scratch, const std::string& backup_dir) {
  // Setup failures return at once, each with a bit of its own above those of the checks.
  if (unshare(CLONE_NEWNS) != 0) return 1 << 10;
  // Mounts are made private first, so the bind mount below stays out of the host's mount
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 1 << 11;
  // The scratch file stands over /etc/resolv.conf only in this namespace, so the real path is
  // exercised without touching the host's file.
  if (mount(scratch.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return 1 << 12;
  const std::string original = read_text("/etc/resolv.conf");
  NetworkPlatformOptions options;
  // A socket path that does not exist makes running() false, so the resolv.conf fallback is used.
  options.dns.bus_address = "unix:path=" + backup_dir + "/no-bus";
  options.dns.backup_directory = backup_dir;
  const std::string ours = ResolvConfDns::content_for({"198.18.0.2"});
  int failed = 0;

  // Connected, then reset: the file is ours, then the original again.
  {
    // The scope ends after the revert, so this instance leaves nothing behind for the crash case.
    auto dns = make_system_dns(options.dns);
    dns->apply(1, {"198.18.0.2"});
    if (read_text("/etc/resolv.conf") != ours) failed |= 1 << 0;
    if (!dns->revert(1) || read_text("/etc/resolv.conf") != original) failed |= 1 << 1;
  }

  // A daemon killed while connected; the next one puts the file back at start.
  int ready[2];
  // The pipe holds the parent back until the child has finished apply.
  if (pipe(ready) != 0) return failed | 1 << 13;
  pid_t daemon = fork();
  if (daemon == 0) {
    close(ready[0]);
    // This child never reverts; it waits in pause until SIGKILL, as a crashed daemon would.
    make_system_dns(options.dns)->apply(1, {"198.18.0.2"});
    [[maybe_unused]] ssize_t n = write(ready[1], "r", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) failed |= 1 << 2;
  close(ready[0]);
  if (read_text("/etc/resolv.conf") != ours) failed |= 1 << 3;
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  // Killing the daemon reverts nothing: the tunnel's file stays until a new start.
  if (read_text("/etc/resolv.conf") != ours) failed |= 1 << 4;
  // A fresh platform finds the backup in backup_dir and puts the original file back.
  LinuxNetworkPlatform(options).restore_leftovers();
  if (read_text("/etc/resolv.conf") != original) failed |= 1 << 5;
  // The backup is used up by the restore.
  if (access((backup_dir + "/resolv.conf.backup").c_str(), F_OK) == 0) failed |= 1 << 6;
  return failed;
}

TEST(ResolvConfDnsTest, BindMountedResolvConfSurvivesADaemonKilledWhileConnected) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (access("/etc/resolv.conf", F_OK) != 0) GTEST_SKIP() << "/etc/resolv.conf is missing";
  TempDir dir;
  write_text(dir.file("scratch.conf"), "nameserver 192.0.2.1\noptions edns0\n");
  const std::string host_before = read_text("/etc/resolv.conf");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // A child process is needed because unshare changes the caller's own mount namespace; the
  // failure mask becomes its exit status.
  if (child == 0) _exit(resolv_conf_through_a_crash(dir.file("scratch.conf"), dir.file("run")));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) & 0xff, 0) << "failed checks mask " << WEXITSTATUS(status);
  // The host's own file never changed; the scratch file is back to what it was.
  EXPECT_EQ(read_text("/etc/resolv.conf"), host_before);
  EXPECT_EQ(read_text(dir.file("scratch.conf")), "nameserver 192.0.2.1\noptions edns0\n");
}

}  // namespace
}  // namespace qv::helper::platform::linux_net
