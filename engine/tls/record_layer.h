#pragma once
// TLS 1.3 record layer (RFC 8446, section 5): record headers and AEAD record
// protection for one direction. Records are handled one at a time: the caller
// reads the 5-byte header, then exactly the body it announces, never beyond.

#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include "kit/expected.h"
#include "tls/cipher_suite.h"
#include "tls/error.h"
#include "tls/key_schedule.h"
#include "tls/wire.h"

namespace qc::tls {

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
inline constexpr size_t kAeadTagSize = 16;

struct RecordHeader {
  uint8_t type = 0;
  uint16_t version = 0;
  uint16_t length = 0;
};

// Checks a received header: a known content type and a body no longer than a
// TLS 1.3 peer may send.
Expected<RecordHeader, TlsError> parse_record_header(ByteView header);

// Appends an unprotected record (ClientHello, change_cipher_spec, or anything
// before keys exist).
void append_plain_record(uint8_t type, uint16_t version, ByteView body, Bytes& out);

class RecordProtection {
 public:
  RecordProtection() = default;
  ~RecordProtection();
  RecordProtection(const RecordProtection&) = delete;
  RecordProtection& operator=(const RecordProtection&) = delete;

  // Installs the key and IV derived from a traffic secret; the sequence restarts.
  void install(const CipherSuite& suite, const Secret& traffic_secret, bool encrypt);
  bool active() const { return ctx_ != nullptr; }
  const CipherSuite* suite() const { return suite_; }
  uint64_t sequence() const { return seq_; }

  // Appends one protected record holding `plaintext` of inner type `type`
  // (at most kMaxPlaintext bytes).
  Expected<void, TlsError> seal(uint8_t type, ByteView plaintext, Bytes& out);

  struct Opened {
    uint8_t type;
    std::span<uint8_t> plaintext;  // inside the body buffer
  };
  // Decrypts a protected record's body in place.
  Expected<Opened, TlsError> open(const RecordHeader& header, ByteView header_bytes, std::span<uint8_t> body);

 private:
  void nonce(uint8_t out[12]) const;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  const CipherSuite* suite_ = nullptr;
  uint8_t iv_[12]{};
  uint64_t seq_ = 0;
  bool encrypting_ = false;
};

}  // namespace qc::tls
