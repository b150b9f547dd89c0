#include "tls/cert_compression.h"

#include <brotli/decode.h>

namespace qc::tls {

std::optional<Bytes> decompress_certificate(uint16_t algorithm, ByteView compressed, size_t expected_length) {
  if (algorithm != 2) return std::nullopt;
  // One byte of slack shows data that would decode longer than announced.
  Bytes out(expected_length + 1);
  size_t size = out.size();
  if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS)
    return std::nullopt;
  if (size != expected_length) return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace qc::tls
