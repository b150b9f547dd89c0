/*
 * Builds and checks TLS record headers, and protects one direction of records with an AEAD through
 * an OpenSSL cipher context. parse_record_header checks a received 5-byte header before the caller
 * reads the body it announces. append_plain_record frames unprotected data.
 * RecordProtection::install derives the key and IV from a traffic secret and resets the sequence
 * number to zero. seal and open then each use one sequence number per successful record, so both
 * peers must process records in the same order. Each record's nonce is the static IV XORed with
 * the big-endian sequence number in its last 8 bytes.
 */
#include "tls/record_layer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "kit/big_endian.h"

namespace qc::tls {

// Only the first 5 bytes are read: byte 0 is the type, bytes 1-2 the version and bytes 3-4 the
// length, both big-endian.
Expected<RecordHeader, TlsError> parse_record_header(ByteView h) {
  if (h.size() < kRecordHeaderSize) return unexpected(TlsError::decode("truncated record header"));
  RecordHeader r{h[0], kit::load_be16(&h[1]), kit::load_be16(&h[3])};
  // The accepted types are exactly the contiguous range 20..23 of ContentType.
  if (r.type < kChangeCipherSpec || r.type > kApplicationData)
    return unexpected(TlsError::misbehaved("record has an unknown content type", alert::unexpected_message));
  // Only the major byte is checked, so 0x0301 and 0x0303 both pass.
  if ((r.version >> 8) != 3)
    return unexpected(TlsError::misbehaved("record has an invalid version", alert::protocol_version));
  // The limit is kMaxCiphertext, 16384 + 256 = 16640 bytes.
  if (r.length > kMaxCiphertext)
    return unexpected(TlsError::misbehaved("record is too long", alert::record_overflow));
  // An empty body is allowed only for application data.
  if (r.length == 0 && r.type != kApplicationData)
    return unexpected(TlsError::decode("record is empty"));
  return r;
}

void append_plain_record(uint8_t type, uint16_t version, ByteView body, Bytes& out) {
  // Plain handshake bodies longer than one record are split across records.
  size_t off = 0;
  // The do-while emits one record even for an empty body, with length 0. A 20000-byte body becomes
  // records of 16384 and 3616 bytes.
  do {
    size_t n = std::min(kMaxPlaintext, body.size() - off);
    out.push_back(type);
    out.push_back(uint8_t(version >> 8));
    out.push_back(uint8_t(version));
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
    out.insert(out.end(), body.begin() + off, body.begin() + off + n);
    off += n;
  } while (off < body.size());
}

// ctx_ stays null when install was never called, and EVP_CIPHER_CTX_free accepts null. The IV is
// wiped so it does not stay in freed memory.
RecordProtection::~RecordProtection() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(iv_, sizeof(iv_));
}

// The context is created once and reused when a new secret is installed. The first init fixes the
// cipher and direction. The IV length is set to 12 before the key is loaded. No IV is passed here
// because seal and open supply a fresh nonce for each record.
void RecordProtection::install(const CipherSuite& suite, const Secret& secret, bool encrypt) {
  encrypting_ = encrypt;
  const EVP_MD* md = suite.hash();
  Secret key = hkdf_expand_label(md, secret.view(), "key", {}, suite.key_len);
  Secret iv = hkdf_expand_label(md, secret.view(), "iv", {}, 12);
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx_, suite.aead(), nullptr, nullptr, nullptr, encrypting_ ? 1 : 0);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.bytes.data(), nullptr, encrypting_ ? 1 : 0);
  std::memcpy(iv_, iv.bytes.data(), 12);
  suite_ = &suite;
  seq_ = 0;
}

// Example: with seq_ = 1 only out[11] changes, XORed with 1. With seq_ = 0x0102, out[10] is XORed
// with 1 and out[11] with 2.
void RecordProtection::nonce(uint8_t out[12]) const {
  std::memcpy(out, iv_, 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= uint8_t(seq_ >> (8 * i));
}

Expected<void, TlsError> RecordProtection::seal(uint8_t type, ByteView plaintext, Bytes& out) {
  // Refusing at UINT64_MAX keeps seq_ from wrapping, so a nonce is never reused under the same
  // key.
  if (seq_ == UINT64_MAX) return unexpected(TlsError::general("record sequence number exhausted"));
  // The inner plaintext is the content plus one content-type byte. No zero padding is added.
  size_t inner = plaintext.size() + 1;
  size_t body = inner + kAeadTagSize;
  size_t start = out.size();
  out.resize(start + kRecordHeaderSize + body);
  uint8_t* h = out.data() + start;
  // The outer header always says application_data with version 0x0303, and its length covers the
  // inner plaintext plus the tag. Example: 100 bytes of plaintext give 101 + 16 = 117.
  h[0] = kApplicationData;
  h[1] = 3;
  h[2] = 3;
  h[3] = uint8_t(body >> 8);
  h[4] = uint8_t(body);
  uint8_t* p = h + kRecordHeaderSize;
  // memmove tolerates plaintext overlapping out's storage. Skipping an empty copy avoids passing a
  // possibly null pointer.
  if (!plaintext.empty()) std::memmove(p, plaintext.data(), plaintext.size());
  p[plaintext.size()] = type;
  uint8_t n[12];
  nonce(n);
  int len = 0;
  // The header is fed as AAD (null output). The inner plaintext is then encrypted in place, and
  // the tag is written right after the ciphertext at p + inner.
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n, 1) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &len, h, int(kRecordHeaderSize)) == 1 &&
            EVP_CipherUpdate(ctx_, p, &len, p, int(inner)) == 1 &&
            EVP_CipherFinal_ex(ctx_, p + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagSize), p + inner) == 1;
  // On failure out is shrunk back so no half-built record is left behind, and seq_ is not
  // advanced.
  if (!ok) {
    out.resize(start);
    return unexpected(TlsError::general("record encryption failed"));
  }
  ++seq_;
  return {};
}

Expected<RecordProtection::Opened, TlsError> RecordProtection::open(const RecordHeader& header,
                                                                    ByteView header_bytes,
                                                                    std::span<uint8_t> body) {
  if (header.type != kApplicationData)
    return unexpected(TlsError::misbehaved("protected record has the wrong outer type", alert::unexpected_message));
  // A valid body holds at least the tag plus one byte for the inner content type.
  if (body.size() < kAeadTagSize + 1)
    return unexpected(TlsError::misbehaved("protected record is too short", alert::bad_record_mac));
  if (seq_ == UINT64_MAX) return unexpected(TlsError::general("record sequence number exhausted"));
  size_t clen = body.size() - kAeadTagSize;
  uint8_t n[12];
  nonce(n);
  int len = 0;
  // The expected tag is set before decrypting. header_bytes must be the exact received header,
  // because it is authenticated as AAD.
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n, 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagSize),
                                const_cast<uint8_t*>(body.data() + clen)) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &len, header_bytes.data(), int(kRecordHeaderSize)) == 1 &&
            EVP_CipherUpdate(ctx_, body.data(), &len, body.data(), int(clen)) == 1 &&
            EVP_CipherFinal_ex(ctx_, body.data() + len, &len) == 1;
  // A failed record leaves seq_ unchanged.
  if (!ok) return unexpected(TlsError{TlsErrorKind::decrypt_failed, "record authentication failed", alert::bad_record_mac});
  ++seq_;
  // Strip the zero padding; the last non-zero byte is the real content type.
  size_t end = clen;
  while (end > 0 && body[end - 1] == 0) --end;
  // An all-zero plaintext has no content type and is rejected.
  if (end == 0)
    return unexpected(TlsError::misbehaved("protected record has no content type", alert::unexpected_message));
  uint8_t type = body[end - 1];
  --end;
  // The length limit applies after the padding and the type byte are removed.
  if (end > kMaxPlaintext)
    return unexpected(TlsError::misbehaved("record plaintext is too long", alert::record_overflow));
  // The plaintext span points into body, so it is valid only while the caller's buffer is.
  return Opened{type, body.first(end)};
}

}  // namespace qc::tls
