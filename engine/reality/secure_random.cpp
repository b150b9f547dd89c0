/*
 * Fills a span from getrandom in requests of at most 256 bytes, retrying only on EINTR.
 */
#include "reality/secure_random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace qc::reality {

bool fill_secure_random(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t want = std::min<std::size_t>(256, out.size() - done);
    ssize_t got = ::getrandom(out.data() + done, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short answer is treated as failure and is not retried.
    if (static_cast<std::size_t>(got) != want) return false;
    done += want;
  }
  return true;
}

}  // namespace qc::reality
