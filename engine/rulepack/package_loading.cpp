/*
 * Loads a rule package file for the runtime. open_package and read_bounded open and read the file
 * under fixed size limits. RulePack::from_bytes checks and parses it, and PackMasks::compute and
 * package_resolvers add the router's and the DNS checks. Every failure collapses into the single
 * InvalidConfiguration error. RulePackageIdentity::read shares open_package but reads only the
 * size and the trailing 32 bytes, so two identities can be compared with ==.
 */
#include "rulepack/package_loading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "contract/host.h"
#include "rulepack/pack_masks.h"

namespace qc::rulepack {
namespace {

const auto kFail = unexpected(PackageLoadError::InvalidConfiguration);

// Closes the descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the package once: read only, close-on-exec, never through a symbolic
// link, never blocking on a FIFO; sized by fstat on that descriptor. The path
// must be absolute, at most 4096 bytes and free of NUL bytes.
Expected<std::uint64_t, PackageLoadError> open_package(std::string_view path, int& fd_out) {
  fd_out = -1;
  if (path.empty() || path.size() > kMaxPackagePathBytes || path.front() != '/' ||
      path.find('\0') != std::string_view::npos)
    return kFail;
  const std::string zpath(path);
  const int fd = ::open(zpath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return kFail;
  fd_out = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kFail;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < RulePack::kMinFileBytes || size > RulePack::kMaxFileBytes) return kFail;
  return size;
}

// Reads to end of file, refusing more than the largest pack (a file that grew
// after fstat is caught here).
Expected<std::vector<std::uint8_t>, PackageLoadError> read_bounded(int fd, std::uint64_t expected) {
  // The buffer is one byte larger than the fstat size. A file that has not grown reaches end of
  // file with room to spare, while a grown file fills the buffer and triggers the size check
  // below.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(expected) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() > RulePack::kMaxFileBytes) return kFail;
      // Doubling stops at kMaxFileBytes + 1, so a file over the limit is caught by the check on
      // the next fill instead of growing the buffer without bound.
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, RulePack::kMaxFileBytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kFail;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used < RulePack::kMinFileBytes || used > RulePack::kMaxFileBytes) return kFail;
  bytes.resize(used);
  return bytes;
}

}  // namespace

std::string_view message(PackageLoadError) noexcept { return "QuorCore runtime configuration is invalid"; }

std::vector<boost::asio::ip::udp::endpoint> package_resolvers(const RulePack& pack) {
  std::vector<boost::asio::ip::udp::endpoint> out;
  for (const DnsServer& server : pack.metadata.dnsPolicy.localServers) {
    // Stops at kMaxPackageResolvers. Entries of any other type, or with an address that is not an
    // IP literal, are skipped without error.
    if (out.size() == kMaxPackageResolvers) break;
    if (server.type != "udp") continue;
    if (const auto v4 = contract::parse_ipv4_literal(server.address)) {
      out.emplace_back(boost::asio::ip::address_v4(*v4), 53);
    } else if (const auto v6 = contract::parse_ipv6_literal(server.address)) {
      out.emplace_back(boost::asio::ip::address_v6(*v6), 53);
    }
  }
  return out;
}

Expected<LoadedRulePackage, PackageLoadError> load_rule_package(std::string_view path) {
  int raw = -1;
  auto size = open_package(path, raw);
  // The descriptor is wrapped before the size check, so one opened by a failed open_package is
  // still closed.
  const Fd fd(raw);
  if (!size) return kFail;
  auto bytes = read_bounded(fd.get(), *size);
  if (!bytes) return kFail;
  LoadedRulePackage loaded;
  loaded.size = bytes->size();
  // The trailer is copied before from_bytes consumes the vector. It counts as the verified digest
  // only because from_bytes must succeed below.
  std::copy(bytes->end() - 32, bytes->end(), loaded.digest.begin());
  auto pack = RulePack::from_bytes(std::move(*bytes));
  if (!pack) return kFail;
  if (!PackMasks::compute(**pack)) return kFail;
  loaded.resolvers = package_resolvers(**pack);
  if (loaded.resolvers.empty()) return kFail;
  loaded.pack = std::move(*pack);
  return loaded;
}

bool validate_rule_package(std::string_view path) { return load_rule_package(path).has_value(); }

Expected<RulePackageIdentity, PackageLoadError> RulePackageIdentity::read(std::string_view path) {
  int raw = -1;
  auto size = open_package(path, raw);
  const Fd fd(raw);
  if (!size) return kFail;
  RulePackageIdentity identity;
  identity.size = *size;
  std::size_t got = 0;
  while (got < identity.digest.size()) {
    const ssize_t n = ::pread(fd.get(), identity.digest.data() + got, identity.digest.size() - got,
                              static_cast<off_t>(*size - 32 + got));
    if (n < 0 && errno == EINTR) continue;
    // Offsets count from size - 32. A read that returns 0, as from a file shortened since fstat,
    // fails instead of looping.
    if (n <= 0) return kFail;
    got += static_cast<std::size_t>(n);
  }
  return identity;
}

}  // namespace qc::rulepack
