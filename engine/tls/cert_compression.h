#pragma once
// Certificate decompression (RFC 8879); Brotli is the one algorithm offered.

#include <cstdint>
#include <optional>

#include "tls/wire.h"

namespace qc::tls {

// Exactly `expected_length` bytes or nothing (unknown algorithm, corrupt or
// differently sized data).
std::optional<Bytes> decompress_certificate(uint16_t algorithm, ByteView compressed, size_t expected_length);

}  // namespace qc::tls
