/*
 * Checks the verification path in one pass: the first-byte and length tests run first, then each
 * byte is compared as unsigned.
 */
#include "runtime/text_rules.h"

namespace qc::runtime {

bool valid_verification_path(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/' || path.size() > 512) return false;
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return false;
  }
  return true;
}

}  // namespace qc::runtime
