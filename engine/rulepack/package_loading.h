#pragma once
// The engine runtime's side of a rule package: read a file under the
// runtime's limits, have it parsed and validated, pick the DNS resolvers.
// Blocking file I/O: call it off the event loop.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "kit/expected.h"
#include "rulepack/rule_pack.h"

namespace qc::rulepack {

// Every failure of a load is this one kind; the runtime reports it as
// "invalid_configuration".
enum class PackageLoadError : std::uint8_t { InvalidConfiguration };
std::string_view message(PackageLoadError error) noexcept;  // "QuorCore runtime configuration is invalid"

inline constexpr std::size_t kMaxPackagePathBytes = 4096;
inline constexpr std::size_t kMaxPackageResolvers = 4;

struct LoadedRulePackage {
  std::vector<boost::asio::ip::udp::endpoint> resolvers;  // 1 to 4, port 53, pack order
  std::shared_ptr<const RulePack> pack;
  std::array<std::uint8_t, 32> digest{};  // the file's trailing SHA-256 (verified)
  std::uint64_t size = 0;
};

struct RulePackageIdentity {
  std::array<std::uint8_t, 32> digest{};  // the file's last 32 bytes (not verified)
  std::uint64_t size = 0;

  // Reads only the size and the last 32 bytes.
  static Expected<RulePackageIdentity, PackageLoadError> read(std::string_view path);
  friend bool operator==(const RulePackageIdentity&, const RulePackageIdentity&) = default;
};

// The first at most 4 "udp" entries of dnsPolicy.localServers whose address
// is a bare IP literal, each on port 53.
std::vector<boost::asio::ip::udp::endpoint> package_resolvers(const RulePack& pack);

// Reads, parses and validates (including the router's check) the package.
// The path must be absolute, at most 4096 bytes, hold no NUL and name a
// regular file (not a symbolic link) of 40 bytes to 32 MiB.
Expected<LoadedRulePackage, PackageLoadError> load_rule_package(std::string_view path);

// True exactly when load_rule_package(path) succeeds; the package is released at once.
bool validate_rule_package(std::string_view path);

}  // namespace qc::rulepack
