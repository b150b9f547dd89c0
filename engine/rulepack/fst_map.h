#pragma once
// Reader for the domain maps of a rule pack: finite-state transducers in the
// version-3 map format. A map is validated node by node once, so that lookups
// afterwards can neither read outside it, loop, nor overflow their sum.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kit/expected.h"
#include "rulepack/rule_pack_error.h"

namespace qc::rulepack {

class FstMap {
 public:
  // Most nodes one map may hold; bounds validation scratch.
  static constexpr std::size_t kMaxNodes = 2'000'000;

  // Takes the map's bytes; on any failed test the bytes are released and the
  // result is Malformed.
  static Expected<FstMap, RulePackError> validated(std::vector<std::uint8_t> bytes);

  // The value stored for key, or nothing when the key is absent.
  std::optional<std::uint64_t> get(std::span<const std::uint8_t> key) const noexcept;
  std::optional<std::uint64_t> get(std::string_view key) const noexcept {
    return get(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  }

  std::uint64_t root() const noexcept { return root_; }
  std::uint64_t key_count() const noexcept { return key_count_; }
  std::uint32_t checksum() const noexcept { return checksum_; }
  std::size_t size_bytes() const noexcept { return bytes_.size(); }

 // An empty map that holds no key at all (not even the empty one).
  FstMap() = default;

 private:

  std::vector<std::uint8_t> bytes_;
  std::uint64_t root_ = 0;
  std::uint64_t key_count_ = 0;
  std::uint32_t checksum_ = 0;
};

}  // namespace qc::rulepack
