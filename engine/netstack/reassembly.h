#pragma once
// Bookkeeping of out-of-order TCP data: the byte ranges received beyond the next
// expected byte, as offsets from it. Bounded: a segment that would need more holes
// than the bound is dropped (the peer retransmits it).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace qc::netstack {

class Reassembly {
 public:
  static constexpr size_t kMaxRanges = 32;

  bool empty() const { return count_ == 0; }
  size_t ranges() const { return count_; }

  // Records [start, end) (offsets from the next expected byte, start > 0).
  // Returns false when the bound does not allow it.
  bool add(uint32_t start, uint32_t end) {
    if (start >= end) return true;
    std::array<Range, kMaxRanges + 1> merged{};
    size_t n = 0;
    bool placed = false;
    Range cur{start, end};
    for (size_t i = 0; i < count_; ++i) {
      const Range r = r_[i];
      if (r.end < cur.start) {
        merged[n++] = r;
      } else if (cur.end < r.start) {
        if (!placed) { merged[n++] = cur; placed = true; }
        merged[n++] = r;
      } else {
        cur.start = std::min(cur.start, r.start);
        cur.end = std::max(cur.end, r.end);
      }
    }
    if (!placed) merged[n++] = cur;
    if (n > kMaxRanges) return false;
    std::copy(merged.begin(), merged.begin() + n, r_.begin());
    count_ = n;
    return true;
  }

  // The next expected byte moved forward by `n` (in-order data arrived). Returns how
  // many further bytes are now contiguous and shifts every range by that total.
  uint32_t advance(uint32_t n) {
    uint32_t extra = 0;
    size_t first = 0;
    for (; first < count_; ++first) {
      if (r_[first].start > n + extra) break;
      extra = std::max(extra, r_[first].end - std::min(r_[first].end, n));
    }
    const uint32_t shift = n + extra;
    size_t k = 0;
    for (size_t i = first; i < count_; ++i) r_[k++] = {r_[i].start - shift, r_[i].end - shift};
    count_ = k;
    return extra;
  }

  void clear() { count_ = 0; }
  // Range i as (start, end) offsets from the next expected byte.
  std::pair<uint32_t, uint32_t> range(size_t i) const { return {r_[i].start, r_[i].end}; }
  // Index of the range holding `offset`, or ranges() when none.
  size_t find(uint32_t offset) const {
    for (size_t i = 0; i < count_; ++i)
      if (offset >= r_[i].start && offset < r_[i].end) return i;
    return count_;
  }

 private:
  struct Range {
    uint32_t start;
    uint32_t end;
  };
  std::array<Range, kMaxRanges> r_{};
  size_t count_ = 0;
};

}  // namespace qc::netstack
