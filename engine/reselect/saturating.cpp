/*
 * Finds a list's upper-middle median by partial selection on a copy, returning 0 when it is empty.
 */
#include "reselect/saturating.h"

#include <algorithm>

namespace qc::reselect {

std::uint32_t median(std::vector<std::uint32_t> times) {
  if (times.empty()) return 0;
  const auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), mid, times.end());
  return *mid;
}

}  // namespace qc::reselect
