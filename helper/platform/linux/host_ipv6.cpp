/*
 * Answers whether IPv6 is enabled anywhere on the host other than own_device by reading the
 * kernel's per-interface disable_ipv6 switches under /proc/sys/net/ipv6/conf.
 */
#include "helper/platform/linux/host_ipv6.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string_view>

namespace qv::helper::platform::linux_net {
namespace {

constexpr char kConfDirectory[] = "/proc/sys/net/ipv6/conf";

// True when <conf>/<name>/disable_ipv6 reads "0"; an unreadable file counts as off.
bool enabled(const std::string& name) {
  const std::string path = std::string(kConfDirectory) + "/" + name + "/disable_ipv6";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Zero-filled and read to at most seven bytes so the buffer stays terminated; only the first
  // byte decides.
  char value[8] = {};
  const ssize_t length = ::read(fd, value, sizeof value - 1);
  ::close(fd);
  return length > 0 && value[0] == '0';
}

}  // namespace

bool host_carries_ipv6(const std::string& own_device) {
  std::unique_ptr<DIR, int (*)(DIR*)> conf(::opendir(kConfDirectory), ::closedir);
  if (!conf) return false;  // no IPv6 in this kernel
  // When the "all" switch reads 0 the answer is true without scanning the interfaces.
  if (enabled("all")) return true;
  while (const dirent* entry = ::readdir(conf.get())) {
    const std::string_view name = entry->d_name;
    // The "default" entry holds settings for interfaces not yet created, so it says nothing about
    // existing ones.
    if (name == "." || name == ".." || name == "all" || name == "default" || name == own_device) continue;
    if (enabled(std::string(name))) return true;
  }
  return false;
}

}  // namespace qv::helper::platform::linux_net
