#pragma once
// All keywords of a pack in one automaton (Aho-Corasick), so a name is scanned
// once instead of once per keyword. The result equals OR-ing the mask of every
// keyword that occurs in the name. Keyword tables too large for a compact
// automaton are searched one keyword at a time instead, which bounds memory.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::rulepack {

class KeywordMatcher {
 public:
  KeywordMatcher() = default;
  explicit KeywordMatcher(const std::vector<std::pair<std::string, std::uint64_t>>& keywords);

  // Keyword bytes up to which the automaton is built.
  static constexpr std::size_t kMaxIndexedBytes = 256 * 1024;

  std::uint64_t match(std::string_view text) const noexcept;
  bool empty() const noexcept { return states_.size() <= 1 && plain_.empty(); }

 private:
  struct State {
    std::uint32_t fail = 0;
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
    std::uint64_t out = 0;  // masks of every keyword ending here, fail chain included
  };
  std::uint32_t next(std::uint32_t state, std::uint8_t byte) const noexcept;

  std::vector<State> states_;
  std::vector<std::uint8_t> edge_bytes_;
  std::vector<std::uint32_t> edge_targets_;
  std::array<std::uint32_t, 256> root_{};
  std::vector<std::pair<std::string, std::uint64_t>> plain_;  // used instead of the automaton when large
};

}  // namespace qc::rulepack
