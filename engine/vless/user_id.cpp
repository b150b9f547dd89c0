/*
 * Turns the text forms of a VLESS user id into its 16 bytes and supplies the messages for the wire
 * errors. parse chooses a form by total length and framing, strips any braces or prefix, and
 * passes the remaining 32 or 36 characters to read_digits, which fills the bytes or fails. The
 * stream operator ignores the id's value entirely.
 */
#include "vless/user_id.h"

#include <ostream>

namespace qc::vless {
namespace {

// Gives the nibble value of one hex digit, or -1 for any other character, so the caller rejects
// bad input with one sign test.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly 32 hex digits, skipping hyphens only at the 8-4-4-4-12 positions
// when `hyphenated` is set.
bool read_digits(std::string_view text, bool hyphenated, UserId::Bytes& out) {
  // Checking the exact length first keeps every later pos and pos + 1 read inside text.
  std::size_t expected = hyphenated ? 36 : 32;
  if (text.size() != expected) return false;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // A hyphen precedes bytes 4, 6, 8 and 10, that is after 8, 12, 16 and 20 hex digits. In
    // "01234567-89ab-...", byte 3 is read from positions 6-7 and '-' is then required at position
    // 8.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return false;
      ++pos;
    }
    int hi = hex_value(text[pos]);
    int lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    // High nibble first: "a5" gives 10 * 16 + 5 = 165.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  return pos == text.size();
}

}  // namespace

Expected<UserId, VlessWireError> UserId::parse(std::string_view text) {
  Bytes bytes{};
  bool ok = false;
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == 32) {
    ok = read_digits(text, false, bytes);
  } else if (text.size() == 36) {
    ok = read_digits(text, true, bytes);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    // Only the 36 characters between the braces are checked, in the hyphenated layout.
    ok = read_digits(text.substr(1, 36), true, bytes);
  } else if (text.size() == urn.size() + 36 && text.substr(0, urn.size()) == urn) {
    ok = read_digits(text.substr(urn.size()), true, bytes);
  }
  // Any other length, such as 34, matches no branch and leaves ok false.
  if (!ok) return unexpected(VlessWireError::InvalidUserId);
  return UserId(bytes);
}

std::ostream& operator<<(std::ostream& out, const UserId&) { return out << "UserId([REDACTED])"; }

std::string_view message(VlessWireError error) noexcept {
  switch (error) {
    case VlessWireError::InvalidUserId: return "VLESS user id is invalid";
    case VlessWireError::ResponseVersionMismatch: return "VLESS response version does not match the request";
  }
  // Reached only for a value outside the enumerators.
  return "VLESS wire error";
}

}  // namespace qc::vless
