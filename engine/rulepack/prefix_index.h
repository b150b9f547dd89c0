#pragma once
// The pack's IP prefixes flattened into disjoint address ranges, each with
// the OR of the masks of every prefix that covers it. A lookup is one binary
// search instead of a pass over every prefix; the answer is the same, since
// CIDR ranges are either nested or disjoint.

#include <array>
#include <cstdint>
#include <vector>

namespace qc::rulepack {

struct Ipv4Prefix {
  std::array<std::uint8_t, 4> address{};
  std::uint8_t prefix_length = 0;
  std::uint64_t mask = 0;
};

struct Ipv6Prefix {
  std::array<std::uint8_t, 16> address{};
  std::uint8_t prefix_length = 0;
  std::uint64_t mask = 0;
};

class PrefixIndex {
 public:
  using Key = unsigned __int128;

  PrefixIndex() : starts_{0}, masks_{0} {}
  explicit PrefixIndex(const std::vector<Ipv4Prefix>& prefixes);
  explicit PrefixIndex(const std::vector<Ipv6Prefix>& prefixes);

  std::uint64_t lookup(Key address) const noexcept;

  static Key key_of(const std::array<std::uint8_t, 4>& a) noexcept;
  static Key key_of(const std::array<std::uint8_t, 16>& a) noexcept;

 private:
  struct Range {
    Key first;
    Key last;
    std::uint64_t mask;
  };
  void build(std::vector<Range> ranges, Key max_key);

  std::vector<Key> starts_;
  std::vector<std::uint64_t> masks_;
};

}  // namespace qc::rulepack
