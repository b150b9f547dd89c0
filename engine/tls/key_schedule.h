#pragma once
// TLS 1.3 key schedule (RFC 8446, section 7): HKDF-Extract, HKDF-Expand-Label,
// Derive-Secret and the transcript hash. Secrets live in wiped buffers.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "tls/cipher_suite.h"
#include "tls/wire.h"

namespace qc::tls {

// Up to SHA-384 output; wiped when destroyed.
struct Secret {
  std::array<uint8_t, 48> bytes{};
  size_t size = 0;
  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret();
  void wipe();
  ByteView view() const { return {bytes.data(), size}; }
};

// A secret of any length (key-exchange outputs); wiped when destroyed.
struct SecretBytes {
  Bytes bytes;
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes(n) {}
  SecretBytes(SecretBytes&&) = default;
  SecretBytes& operator=(SecretBytes&&) = default;
  ~SecretBytes();
  ByteView view() const { return bytes; }
};

class TranscriptHash {
 public:
  TranscriptHash() = default;
  ~TranscriptHash();
  TranscriptHash(const TranscriptHash&) = delete;
  TranscriptHash& operator=(const TranscriptHash&) = delete;

  // Before the suite is known, messages are only buffered.
  void add(ByteView message);
  // Starts hashing with the suite's hash over the buffered messages.
  void start(const EVP_MD* md);
  // The HelloRetryRequest rule: replace ClientHello1 by message_hash(Hash(ClientHello1)).
  void replace_with_message_hash(const EVP_MD* md);
  // Hash of everything added so far.
  Secret current() const;
  bool started() const { return ctx_ != nullptr; }
  const Bytes& buffered() const { return buffer_; }

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  Bytes buffer_;
};

Secret hkdf_extract(const EVP_MD* md, ByteView salt, ByteView ikm);
Secret hkdf_expand_label(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                         size_t length);
Secret derive_secret(const EVP_MD* md, ByteView secret, std::string_view label, ByteView transcript_hash);
Secret hmac(const EVP_MD* md, ByteView key, ByteView data);

// The client's view of the schedule for one suite.
class KeySchedule {
 public:
  explicit KeySchedule(const CipherSuite& suite);
  const CipherSuite& suite() const { return *suite_; }
  const EVP_MD* md() const { return suite_->hash(); }

  // Early secret with no PSK, then the handshake secret from the (EC)DHE secret.
  void input_shared_secret(ByteView shared);
  Secret client_handshake_traffic(ByteView hello_hash) const;
  Secret server_handshake_traffic(ByteView hello_hash) const;
  // Moves to the master secret.
  void input_master();
  Secret client_application_traffic(ByteView finished_hash) const;
  Secret server_application_traffic(ByteView finished_hash) const;
  Secret finished_verify_data(ByteView base_key, ByteView transcript_hash) const;
  Secret next_application_traffic(ByteView current) const;

 private:
  const CipherSuite* suite_;
  Secret current_;
};

}  // namespace qc::tls
