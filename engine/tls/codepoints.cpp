/*
 * Defines the recognised-value checks declared in codepoints.h. Each function takes a 16-bit code
 * point and returns true only when it equals one of its listed values or falls inside one of its
 * closed ranges, and false for anything else.
 */
#include "tls/codepoints.h"

namespace qc::tls {

// Closed ranges joined by ||; for example 0x1303 passes the 0x1301..0x1305 test, while 0x1306
// matches no range and returns false.
bool is_known_cipher_suite(uint16_t v) {
  return v <= 0x005C || (v >= 0x0060 && v <= 0x006D) || (v >= 0x0072 && v <= 0x0074) ||
         (v >= 0x0077 && v <= 0x0079) || (v >= 0x007C && v <= 0x007E) || (v >= 0x0080 && v <= 0x00C5) ||
         v == 0x00FF || (v >= 0x1301 && v <= 0x1305) || (v >= 0xC001 && v <= 0xC0AF) ||
         (v >= 0xCCA8 && v <= 0xCCAE) || v == 0xFEFE || v == 0xFEFF;
}

bool is_known_signature_scheme(uint16_t v) {
  switch (v) {
    case 0x0201: case 0x0203: case 0x0401: case 0x0403: case 0x0501: case 0x0503: case 0x0601:
    case 0x0603: case 0x0804: case 0x0805: case 0x0806: case 0x0807: case 0x0808: case 0x0904:
    case 0x0905: case 0x0906:
      return true;
    default:
      return false;
  }
}

// Written in decimal; 256 through 260 form one inclusive range and every other entry is a single
// value.
bool is_known_named_group(uint16_t v) {
  return v == 23 || v == 24 || v == 25 || v == 29 || v == 30 || (v >= 256 && v <= 260) || v == 512 ||
         v == 513 || v == 514 || v == 4587 || v == 4588;
}

bool is_known_protocol_version(uint16_t v) {
  switch (v) {
    case 0x0002: case 0x0300: case 0x0301: case 0x0302: case 0x0303: case 0x0304: case 0xFEFF:
    case 0xFEFD: case 0xFEFC:
      return true;
    default:
      return false;
  }
}

// Accepts exactly 1, 2 and 3; 0 and anything above 3 return false.
bool is_known_compression_algorithm(uint16_t v) { return v >= 1 && v <= 3; }

// v <= 16 accepts every type from 0 through 16; after that come single values plus the inclusive
// range 41..51.
bool is_known_extension_type(uint16_t v) {
  return v <= 16 || v == 18 || v == 19 || v == 20 || v == 21 || v == 23 || v == 27 || v == 35 ||
         (v >= 41 && v <= 51) || v == 57 || v == 13172 || v == 30031 || v == 64768 || v == 65037 ||
         v == 65281 || v == 65445;
}

}  // namespace qc::tls
