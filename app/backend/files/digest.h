#pragma once
// SHA-256 of bytes as 64 lower-case hexadecimal digits (package and rule pack
// checks, file names of stored rule packs).

#include <string>
#include <string_view>

namespace qv::app {

std::string sha256_hex(std::string_view bytes);

}  // namespace qv::app
