// The resolv.conf fallback on plain files in a temporary directory: what is
// written, what comes back, and what is never touched.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "helper/platform/linux/dns_settings.h"
#include "helper/platform/linux/tests/platform_test_support.h"
#include "helper/platform/platform_error.h"

namespace qv::helper::platform::linux_net {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The target of the link at `path`, or "" when it is no link.
std::string link_target(const std::string& path) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof(target));
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

class ResolvConfTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("resolv.conf"); }
  std::string backups() const { return dir_.file("run"); }
  DnsSettingsOptions options() const {
    DnsSettingsOptions o;
    o.bus_address = "unix:path=" + dir_.file("no-bus");
    o.resolv_conf_path = path();
    o.backup_directory = backups();
    o.manager_resolv_conf = manager_file();
    return o;
  }
  // NetworkManager's own resolver file, as the fallback rebuilds from it.
  std::string manager_file() const { return dir_.file("NetworkManager/resolv.conf"); }
  TempDir dir_;
};

TEST_F(ResolvConfTest, RegularFileIsReplacedAndComesBackOnRevert) {
  write_text(path(), "nameserver 192.0.2.1\n");
  auto dns = make_system_dns(options());
  dns->apply(7, {"198.18.0.2", "fd00:19::2"});
  EXPECT_EQ(read_text(path()), ResolvConfDns::content_for({"198.18.0.2", "fd00:19::2"}));
  EXPECT_NE(read_text(path()).find("nameserver 198.18.0.2\nnameserver fd00:19::2\n"), std::string::npos);
  // A second tunnel before the revert keeps the system's file as the backup.
  dns->apply(7, {"198.18.0.6"});
  EXPECT_TRUE(dns->revert(7));
  EXPECT_EQ(read_text(path()), "nameserver 192.0.2.1\n");
  EXPECT_FALSE(std::filesystem::exists(backups() + "/resolv.conf.backup"));
  EXPECT_TRUE(dns->revert(7));  // nothing left to revert
}

TEST_F(ResolvConfTest, SymlinkComesBackAsTheSameSymlink) {
  // The resolver file of a manager that keeps it beside resolv.conf.
  std::filesystem::create_directory(dir_.file("managed"));
  write_text(dir_.file("managed/resolv.conf"), "nameserver 192.0.2.9\n");
  ASSERT_EQ(symlink("managed/resolv.conf", path().c_str()), 0);
  auto dns = make_system_dns(options());
  dns->apply(3, {"198.18.0.2"});
  struct stat info {};
  ASSERT_EQ(lstat(path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(read_text(dir_.file("managed/resolv.conf")), "nameserver 192.0.2.9\n");  // the target is untouched
  EXPECT_TRUE(dns->revert(3));
  EXPECT_EQ(link_target(path()), "managed/resolv.conf");
}

// The first tunnel backs up only what its restore will take back: a resolv.conf
// that is a link to anything but a resolver file, or no file of text at all,
// is left alone and the tunnel's DNS is refused (without waiting on a FIFO).
TEST_F(ResolvConfTest, ResolvConfThatIsNoResolverFileIsLeftAlone) {
  write_text(dir_.file("hosts.conf"), "nameserver 192.0.2.9\n");
  const struct {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"a link to a file that is no resolver file",
       [&] { ASSERT_EQ(symlink(dir_.file("hosts.conf").c_str(), path().c_str()), 0); }},
      {"a link to a resolver file in a folder another user owns",
       [&] {
         std::filesystem::create_directories(dir_.file("user"));
         write_text(dir_.file("user/resolv.conf"), "nameserver 192.0.2.9\n");
         ASSERT_EQ(chown(dir_.file("user").c_str(), 1000, 1000), 0);
         ASSERT_EQ(symlink(dir_.file("user/resolv.conf").c_str(), path().c_str()), 0);
       }},
      {"a link to a resolver file that is itself a link elsewhere",
       [&] {
         std::filesystem::create_directories(dir_.file("etc"));
         std::filesystem::remove(dir_.file("etc/resolv.conf"));
         ASSERT_EQ(symlink(dir_.file("hosts.conf").c_str(), dir_.file("etc/resolv.conf").c_str()), 0);
         ASSERT_EQ(symlink("etc/resolv.conf", path().c_str()), 0);
       }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path().c_str(), 0644), 0); }},
      {"binary", [&] { write_text(path(), std::string("nameserver 192.0.2.1\n\0\x01\x02", 24)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path());
    c.arrange();
    struct stat before {};
    ASSERT_EQ(lstat(path().c_str(), &before), 0);
    try {
      make_system_dns(options())->apply(3, {"198.18.0.2"});
      ADD_FAILURE() << "the tunnel's DNS was applied";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.description(), "VPN 域名解析设置未生效");
    }
    struct stat after {};
    ASSERT_EQ(lstat(path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(backups() + "/resolv.conf.backup")));
  }
  EXPECT_EQ(read_text(dir_.file("hosts.conf")), "nameserver 192.0.2.9\n");
}

TEST_F(ResolvConfTest, ResolvedStubIsNeverTouchedWhileResolvedIsDown) {
  ASSERT_EQ(symlink("../run/systemd/resolve/stub-resolv.conf", path().c_str()), 0);
  auto dns = make_system_dns(options());
  try {
    dns->apply(3, {"198.18.0.2"});
    ADD_FAILURE() << "the stub link was replaced";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.description(), "无法设置 VPN 的域名解析");
  }
  EXPECT_EQ(link_target(path()), "../run/systemd/resolve/stub-resolv.conf");
  EXPECT_FALSE(std::filesystem::exists(backups() + "/resolv.conf.backup"));
}

TEST_F(ResolvConfTest, LeftoverBackupIsRestoredOnlyOverOurOwnFile) {
  write_text(path(), "nameserver 192.0.2.1\n");
  make_system_dns(options())->apply(3, {"198.18.0.2"});
  // A new process finds the backup and puts the system's file back.
  make_system_dns(options())->restore_leftovers();
  EXPECT_EQ(read_text(path()), "nameserver 192.0.2.1\n");
  EXPECT_FALSE(std::filesystem::exists(backups() + "/resolv.conf.backup"));

  // When someone else rewrote the file meanwhile, theirs is newer: the backup goes, theirs stays.
  make_system_dns(options())->apply(3, {"198.18.0.2"});
  write_text(path(), "nameserver 192.0.2.77\n");
  make_system_dns(options())->restore_leftovers();
  EXPECT_EQ(read_text(path()), "nameserver 192.0.2.77\n");
  EXPECT_FALSE(std::filesystem::exists(backups() + "/resolv.conf.backup"));
}

// What a daemon start (or the boot's restore) finds in the backup's place is
// read like any file the daemon did not write. Only a regular file of root's
// holding resolver text within 64 KiB, or a link of root's to a resolver file,
// is put back; anything else is refused promptly (never waited on), set aside
// as "resolv.conf.backup.refused", reported as a failed restore, and the
// tunnel's resolv.conf stays as it is: nothing foreign is ever installed.
TEST_F(ResolvConfTest, OnlyABackupThatReadsAsAResolverFileIsPutBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "the backup must be root's: needs root to tell owners apart";
  const std::string tunnel = ResolvConfDns::content_for({"198.18.0.2"});
  const std::string backup = backups() + "/resolv.conf.backup";
  const std::string text = "# the system's own\nnameserver 192.0.2.1\n";
  std::string random_bytes(4096, '\0');
  std::mt19937 generator(7);
  for (char& c : random_bytes) c = static_cast<char>(generator());
  std::filesystem::create_directories(dir_.file("managed"));
  const auto link_backup = [&](const std::string& target) { ASSERT_EQ(symlink(target.c_str(), backup.c_str()), 0); };
  const auto file_backup = [&](const std::string& content) { write_text(backup, content); };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool restored;
    std::string link;  // what resolv.conf links to once restored ("" for a file)
    std::string content;  // what resolv.conf holds once restored
  };
  const Case cases[] = {
      {"resolver text", [&] { file_backup(text); }, true, "", text},
      {"exactly 64 KiB of text", [&] { file_backup(std::string(65535, '#') + "\n"); }, true, "",
       std::string(65535, '#') + "\n"},
      {"an empty file", [&] { file_backup(""); }, true, "", ""},
      {"a link to resolved's stub", [&] { link_backup("/run/systemd/resolve/stub-resolv.conf"); }, true,
       "/run/systemd/resolve/stub-resolv.conf", ""},
      {"a link to NetworkManager's resolver file", [&] { link_backup("/run/NetworkManager/resolv.conf"); }, true,
       "/run/NetworkManager/resolv.conf", ""},
      {"a link to a resolver file beside", [&] { link_backup("managed/resolv.conf"); }, true, "managed/resolv.conf",
       ""},
      {"a link to /etc/shadow", [&] { link_backup("/etc/shadow"); }, false, "", ""},
      {"a link climbing to /etc/shadow", [&] { link_backup("../../../../../../etc/shadow"); }, false, "", ""},
      {"a link to resolv.conf itself", [&] { link_backup(path()); }, false, "", ""},
      {"a link named like a resolver file elsewhere", [&] { link_backup("/home/someone/resolv.conf"); }, false, "",
       ""},
      {"a link of another user's", [&] {
         link_backup("/run/NetworkManager/resolv.conf");
         ASSERT_EQ(lchown(backup.c_str(), 1000, 1000), 0);
       }, false, "", ""},
      {"a chain of root's links to a resolver file", [&] {
         write_text(dir_.file("managed/resolv.conf"), text);
         std::filesystem::remove(dir_.file("managed/hop-resolv.conf"));
         ASSERT_EQ(symlink("resolv.conf", dir_.file("managed/hop-resolv.conf").c_str()), 0);
         link_backup("managed/hop-resolv.conf");
       }, true, "managed/hop-resolv.conf", text},
      {"a link to a resolver file in a folder another user owns", [&] {
         std::filesystem::create_directories(dir_.file("user"));
         write_text(dir_.file("user/resolv.conf"), text);
         ASSERT_EQ(chown(dir_.file("user").c_str(), 1000, 1000), 0);
         link_backup(dir_.file("user/resolv.conf"));
       }, false, "", ""},
      {"a link to a resolver file that is itself a link elsewhere", [&] {
         std::filesystem::remove(dir_.file("managed/chained-resolv.conf"));
         ASSERT_EQ(symlink("/etc/shadow", dir_.file("managed/chained-resolv.conf").c_str()), 0);
         link_backup("managed/chained-resolv.conf");
       }, false, "", ""},
      {"a link through a folder anyone may write", [&] {
         std::filesystem::create_directories(dir_.file("open"));
         ASSERT_EQ(chmod(dir_.file("open").c_str(), 0777), 0);
         write_text(dir_.file("open/resolv.conf"), text);
         link_backup("open/resolv.conf");
       }, false, "", ""},
      {"the tunnel's own file", [&] { file_backup(tunnel); }, false, "", ""},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(backup.c_str(), 0644), 0); }, false, "", ""},
      {"a directory", [&] { ASSERT_EQ(mkdir(backup.c_str(), 0755), 0); }, false, "", ""},
      {"3 MiB of text", [&] { file_backup(std::string(3u << 20, '#')); }, false, "", ""},
      {"one byte over 64 KiB", [&] { file_backup(std::string(65537, '#')); }, false, "", ""},
      {"random bytes", [&] { file_backup(random_bytes); }, false, "", ""},
      {"text with a NUL", [&] { file_backup(text + std::string(1, '\0')); }, false, "", ""},
      {"another user's file", [&] {
         file_backup(text);
         ASSERT_EQ(chown(backup.c_str(), 1000, 1000), 0);
       }, false, "", ""},
      {"a second name of another file", [&] {
         write_text(dir_.file("elsewhere"), text);
         ASSERT_EQ(link(dir_.file("elsewhere").c_str(), backup.c_str()), 0);
       }, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(backups());
    std::filesystem::remove(path());
    ASSERT_TRUE(std::filesystem::create_directories(backups()));
    write_text(path(), tunnel);
    c.arrange();
    auto dns = make_system_dns(options());
    EXPECT_EQ(dns->restore_leftovers(), c.restored);
    // A refused backup leaves the system's file lost: rebuilt, and told.
    EXPECT_EQ(dns->rebuilt(), !c.restored);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(backup))) << "the backup is used up";
    if (!c.restored) {
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(backup + ".refused"))) << "set aside";
      // Nothing refused is installed, and the dead servers do not stay.
      EXPECT_EQ(link_target(path()), "");
      EXPECT_EQ(read_text(path()).find("198.18.0.2"), std::string::npos) << read_text(path());
    } else if (!c.link.empty()) {
      EXPECT_EQ(link_target(path()), c.link);
      if (!c.content.empty()) {
        EXPECT_EQ(read_text(path()), c.content);
      }
    } else {
      EXPECT_EQ(link_target(path()), "");
      EXPECT_EQ(read_text(path()), c.content);
    }
    // Nothing refused is tried again: the next start finds nothing left.
    EXPECT_TRUE(make_system_dns(options())->restore_leftovers());
  }
}

// After a refused backup resolv.conf still held the tunnel's marked file; the
// next tunnel must not take that as the system's and put it back at its stop.
// With the system's own file lost, the stop rebuilds what the system can tell
// (NetworkManager's file) or leaves a file without the dead servers.
TEST_F(ResolvConfTest, TheTunnelsOwnFileIsNeverTakenAsTheBackup) {
  const std::string dead = ResolvConfDns::content_for({"172.19.0.2"});
  const std::string manager = "# Generated by NetworkManager\nnameserver 192.0.2.44\n";
  for (const bool manager_knows : {true, false}) {
    SCOPED_TRACE(manager_knows ? "NetworkManager has its file" : "nothing to rebuild from");
    std::filesystem::remove_all(backups());
    std::filesystem::remove_all(dir_.file("NetworkManager"));
    std::filesystem::remove(path());
    if (manager_knows) {
      std::filesystem::create_directories(dir_.file("NetworkManager"));
      write_text(manager_file(), manager);
    }
    write_text(path(), dead);
    auto dns = make_system_dns(options());
    dns->apply(3, {"172.19.0.2"});
    EXPECT_EQ(read_text(path()), dead);
    EXPECT_NE(read_text(backups() + "/resolv.conf.backup").rfind("# Quorvelin", 0), 0u) << "our own file backed up";
    EXPECT_FALSE(dns->rebuilt());
    EXPECT_TRUE(dns->revert(3)) << "not reverted";
    EXPECT_TRUE(dns->rebuilt()) << "the user is told";
    EXPECT_EQ(read_text(path()).find("172.19.0.2"), std::string::npos) << read_text(path());
    EXPECT_FALSE(ResolvConfDns(path(), backups()).holds_tunnel_servers());
    if (manager_knows) {
      EXPECT_EQ(link_target(path()), manager_file());
      EXPECT_EQ(read_text(path()), manager);
    } else {
      EXPECT_EQ(link_target(path()), "");
      EXPECT_EQ(read_text(path()).find("nameserver"), std::string::npos);
    }
    // The next tunnel takes the rebuilt file as the system's and gives it back.
    const std::string rebuilt = read_text(path());
    dns->apply(3, {"172.19.0.2"});
    EXPECT_FALSE(dns->rebuilt()) << "until the next connect";
    EXPECT_TRUE(dns->revert(3));
    EXPECT_FALSE(dns->rebuilt()) << "the system's file came back";
    EXPECT_EQ(read_text(path()), rebuilt);
  }
}

// A daemon start finds the tunnel's servers and no backup of the system's (or
// only one that carries the tunnel's marker): the dead servers go.
TEST_F(ResolvConfTest, StartWithoutTheSystemsFileLeavesNoTunnelServers) {
  if (::geteuid() != 0) GTEST_SKIP() << "the backup must be root's";
  const std::string dead = ResolvConfDns::content_for({"172.19.0.2"});
  for (const bool marked_backup : {false, true}) {
    SCOPED_TRACE(marked_backup ? "a backup carrying the marker" : "no backup");
    std::filesystem::remove_all(backups());
    std::filesystem::create_directories(backups());
    write_text(path(), dead);
    if (marked_backup) write_text(backups() + "/resolv.conf.backup", dead);
    auto dns = make_system_dns(options());
    EXPECT_FALSE(dns->restore_leftovers()) << "the system's own file did not come back";
    EXPECT_TRUE(dns->rebuilt()) << "the user is told";
    EXPECT_EQ(read_text(path()).find("172.19.0.2"), std::string::npos) << read_text(path());
    auto next = make_system_dns(options());
    EXPECT_TRUE(next->restore_leftovers()) << "nothing is left to put back";
    EXPECT_FALSE(next->rebuilt());
  }
}

TEST_F(ResolvConfTest, ServersThatAreNotAddressesNeverReachTheFile) {
  write_text(path(), "nameserver 192.0.2.1\n");
  ResolvConfDns file(path(), backups());
  EXPECT_EQ(file.apply({"198.18.0.2\nnameserver 6.6.6.6"}), EINVAL);
  EXPECT_EQ(file.apply({"-x"}), EINVAL);
  EXPECT_EQ(read_text(path()), "nameserver 192.0.2.1\n");
}

}  // namespace
}  // namespace qv::helper::platform::linux_net
