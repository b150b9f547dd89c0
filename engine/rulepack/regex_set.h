#pragma once
// The rule pack's regular expressions compiled into one byte-oriented set.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/expected.h"
#include "rulepack/rule_pack_error.h"

namespace re2 {
class RE2;
}

namespace qc::rulepack {

class RegexSet {
 public:
  // Compiled-size limit of the whole set.
  static constexpr std::int64_t kMaxCompiledBytes = 8 * 1024 * 1024;

  // Case-insensitive ASCII, Latin-1 (byte) mode, unanchored. A pattern that
  // does not compile, or a set over the limit, is InvalidRegex.
  static Expected<std::unique_ptr<RegexSet>, RulePackError> compile(std::vector<std::string> patterns);

  ~RegexSet();

  // Calls on_match(i) for every pattern i that matches somewhere in text.
  // When the set's automaton runs out of memory the patterns are tried one by
  // one, so a lookup never silently misses.
  template <class F>
  void for_each_match(std::string_view text, F&& on_match) const {
    std::vector<int> hits;
    match(text, hits);
    for (int i : hits) on_match(static_cast<std::size_t>(i));
  }

  // The fallback on its own: every pattern tried separately.
  template <class F>
  void for_each_match_one_by_one(std::string_view text, F&& on_match) const {
    std::vector<int> hits;
    match_one_by_one(text, hits);
    for (int i : hits) on_match(static_cast<std::size_t>(i));
  }

  std::size_t size() const noexcept { return patterns_.size(); }

 private:
  struct Impl;
  explicit RegexSet(std::unique_ptr<Impl> impl, std::vector<std::string> patterns);
  void match(std::string_view text, std::vector<int>& hits) const;
  void match_one_by_one(std::string_view text, std::vector<int>& hits) const;

  std::unique_ptr<Impl> impl_;
  // Kept only for the one-by-one fallback, compiled the first time it is needed.
  std::vector<std::string> patterns_;
  mutable std::once_flag singles_once_;
  mutable std::vector<std::unique_ptr<re2::RE2>> singles_;
};

}  // namespace qc::rulepack
