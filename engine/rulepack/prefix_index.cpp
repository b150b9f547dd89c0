/*
 * Flattens prefixes into sorted start keys, each with one mask. The constructors turn each prefix
 * into a closed key range. build sweeps those ranges with a stack of open enclosing ranges and
 * emits a start wherever coverage changes. lookup then picks the last start that is not above the
 * address.
 */
#include "rulepack/prefix_index.h"

#include <algorithm>

namespace qc::rulepack {
namespace {

using Key = PrefixIndex::Key;

Key low_bits(unsigned count) noexcept {
  if (count == 0) return 0;
  if (count >= 128) return ~Key(0);
  return (Key(1) << count) - 1;
}

}  // namespace

Key PrefixIndex::key_of(const std::array<std::uint8_t, 4>& a) noexcept {
  Key k = 0;
  for (std::uint8_t b : a) k = (k << 8) | b;
  return k;
}

Key PrefixIndex::key_of(const std::array<std::uint8_t, 16>& a) noexcept {
  Key k = 0;
  for (std::uint8_t b : a) k = (k << 8) | b;
  return k;
}

PrefixIndex::PrefixIndex(const std::vector<Ipv4Prefix>& prefixes) {
  std::vector<Range> ranges;
  ranges.reserve(prefixes.size());
  for (const Ipv4Prefix& p : prefixes) {
    const Key host = low_bits(32u - p.prefix_length);
    const Key first = key_of(p.address) & ~host & low_bits(32);
    ranges.push_back({first, first | host, p.mask});
  }
  build(std::move(ranges), low_bits(32));
}

PrefixIndex::PrefixIndex(const std::vector<Ipv6Prefix>& prefixes) {
  std::vector<Range> ranges;
  ranges.reserve(prefixes.size());
  for (const Ipv6Prefix& p : prefixes) {
    const Key host = low_bits(128u - p.prefix_length);
    const Key first = key_of(p.address) & ~host;
    ranges.push_back({first, first | host, p.mask});
  }
  build(std::move(ranges), low_bits(128));
}

void PrefixIndex::build(std::vector<Range> ranges, Key max_key) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    // When starts are equal the longer range sorts first, so an enclosing range is pushed before
    // any range nested in it.
    return a.first != b.first ? a.first < b.first : a.last > b.last;
  });
  // Identical ranges collapse into one carrying the OR of their masks.
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    if (!merged.empty() && merged.back().first == r.first && merged.back().last == r.last)
      merged.back().mask |= r.mask;
    else
      merged.push_back(r);
  }
  // starts_ always begins with key 0 and mask 0, so lookup finds an entry at or below every
  // address. emit overwrites this entry when a range starts at 0.
  starts_.assign(1, 0);
  masks_.assign(1, 0);
  auto emit = [this](Key start, std::uint64_t mask) {
    if (starts_.back() == start) masks_.back() = mask;
    else {
      starts_.push_back(start);
      masks_.push_back(mask);
    }
  };
  struct Open {
    Key last;
    std::uint64_t mask;  // OR of this range and every range enclosing it
  };
  std::vector<Open> open;
  auto close_one = [&] {
    const Key last = open.back().last;
    open.pop_back();
    if (last != max_key) emit(last + 1, open.empty() ? 0 : open.back().mask);
  };
  for (const Range& r : merged) {
    while (!open.empty() && open.back().last < r.first) close_one();
    const std::uint64_t mask = (open.empty() ? 0 : open.back().mask) | r.mask;
    open.push_back({r.last, mask});
    emit(r.first, mask);
  }
  while (!open.empty()) close_one();
}

std::uint64_t PrefixIndex::lookup(Key address) const noexcept {
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), address);
  return masks_[static_cast<std::size_t>(it - starts_.begin()) - 1];
}

}  // namespace qc::rulepack
