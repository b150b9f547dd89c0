// Server-sent records into a fresh client: record headers, plaintext
// ServerHello / HelloRetryRequest, alerts, change_cipher_spec.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "tls/client_connection.h"
#include "tls/record_layer.h"

using namespace qc::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto cfg = fuzzing::fuzz_config();
  (void)parse_record_header(ByteView(data, size));
  auto conn = ClientConnection::create(cfg, "example.com");
  if (!conn) return 0;
  size_t pos = 0;
  while (size - pos >= kRecordHeaderSize) {
    size_t declared = size_t(data[pos + 3]) << 8 | data[pos + 4];
    size_t len = std::min(declared, size - pos - kRecordHeaderSize);
    Bytes record(data + pos, data + pos + kRecordHeaderSize + len);
    if (declared != len) {  // keep the header consistent with what is there
      record[3] = uint8_t(len >> 8);
      record[4] = uint8_t(len);
    }
    pos += kRecordHeaderSize + len;
    if (!(*conn)->process_record(record)) break;
    (void)(*conn)->take_output();
  }
  return 0;
}
