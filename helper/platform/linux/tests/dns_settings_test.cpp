// The resolv.conf fallback on plain files in a temporary directory: what is
// written, what comes back, and what is never touched.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/platform/linux/dns_settings.h"
#include "helper/platform/linux/tests/platform_test_support.h"
#include "helper/platform/platform_error.h"

namespace qv::helper::platform::linux_net {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

class ResolvConfTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("resolv.conf"); }
  std::string backups() const { return dir_.file("run"); }
  DnsSettingsOptions options() const {
    DnsSettingsOptions o;
    o.bus_address = "unix:path=" + dir_.file("no-bus");
    o.resolv_conf_path = path();
    o.backup_directory = backups();
    return o;
  }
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
  write_text(dir_.file("managed.conf"), "nameserver 192.0.2.9\n");
  ASSERT_EQ(symlink(dir_.file("managed.conf").c_str(), path().c_str()), 0);
  auto dns = make_system_dns(options());
  dns->apply(3, {"198.18.0.2"});
  struct stat info {};
  ASSERT_EQ(lstat(path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(read_text(dir_.file("managed.conf")), "nameserver 192.0.2.9\n");  // the target is untouched
  EXPECT_TRUE(dns->revert(3));
  char target[512] = {};
  ASSERT_GT(readlink(path().c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(std::string(target), dir_.file("managed.conf"));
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
  char target[512] = {};
  ASSERT_GT(readlink(path().c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "../run/systemd/resolve/stub-resolv.conf");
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

TEST_F(ResolvConfTest, ServersThatAreNotAddressesNeverReachTheFile) {
  write_text(path(), "nameserver 192.0.2.1\n");
  ResolvConfDns file(path(), backups());
  EXPECT_EQ(file.apply({"198.18.0.2\nnameserver 6.6.6.6"}), EINVAL);
  EXPECT_EQ(file.apply({"-x"}), EINVAL);
  EXPECT_EQ(read_text(path()), "nameserver 192.0.2.1\n");
}

}  // namespace
}  // namespace qv::helper::platform::linux_net
