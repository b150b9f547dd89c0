/*
 * Implements the TLS 1.3 key schedule on OpenSSL digests and HMAC. TranscriptHash keeps handshake
 * messages raw until start picks the hash, then keeps a running digest. KeySchedule walks the
 * early, handshake and master secrets through current_, and each traffic secret is derive_secret
 * over current_ with a transcript hash. input_shared_secret has to precede the handshake-traffic
 * getters and input_master the application-traffic getters, since each replaces current_. Secret
 * and SecretBytes wipe their bytes with OPENSSL_cleanse when destroyed.
 */
#include "tls/key_schedule.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace qc::tls {

Secret::~Secret() { wipe(); }
void Secret::wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

SecretBytes::~SecretBytes() {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

TranscriptHash::~TranscriptHash() { EVP_MD_CTX_free(ctx_); }

// Before start the hash function is not yet known, so messages are kept raw in buffer_.
void TranscriptHash::add(ByteView message) {
  if (ctx_)
    EVP_DigestUpdate(ctx_, message.data(), message.size());
  else
    buffer_.insert(buffer_.end(), message.begin(), message.end());
}

void TranscriptHash::start(const EVP_MD* md) {
  // A second start is ignored, so the hash chosen first stays in effect.
  if (ctx_) return;
  ctx_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_, md, nullptr);
  EVP_DigestUpdate(ctx_, buffer_.data(), buffer_.size());
  buffer_.clear();
}

// Replaces the transcript with a synthetic message: type 254, two zero bytes, the digest length,
// then the digest itself, e.g. {254,0,0,32} followed by 32 bytes for SHA-256. ctx_ is freed and
// nulled first so that start(md) creates a fresh context and hashes this new buffer instead of
// returning early.
void TranscriptHash::replace_with_message_hash(const EVP_MD* md) {
  Secret h;
  unsigned len = 0;
  if (ctx_) {
    EVP_DigestFinal_ex(ctx_, h.bytes.data(), &len);
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  } else {
    EVP_Digest(buffer_.data(), buffer_.size(), h.bytes.data(), &len, md, nullptr);
  }
  buffer_ = {254, 0, 0, uint8_t(len)};
  buffer_.insert(buffer_.end(), h.bytes.begin(), h.bytes.begin() + len);
  start(md);
}

// Finishes a copy of ctx_, so the running hash keeps accepting messages; it reads ctx_, which
// exists only once start has run.
Secret TranscriptHash::current() const {
  Secret out;
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_MD_CTX_copy_ex(copy, ctx_);
  EVP_DigestFinal_ex(copy, out.bytes.data(), &len);
  EVP_MD_CTX_free(copy);
  out.size = len;
  return out;
}

Secret hmac(const EVP_MD* md, ByteView key, ByteView data) {
  Secret out;
  unsigned len = 0;
  static const uint8_t kEmpty = 0;
  // An empty key is passed as a pointer to a one-byte constant with length 0, so HMAC never
  // receives data() from an empty view.
  HMAC(md, key.empty() ? &kEmpty : key.data(), int(key.size()), data.data(), data.size(), out.bytes.data(), &len);
  out.size = len;
  return out;
}

Secret hkdf_extract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  Secret zero_salt;
  // HKDF treats a missing salt as hash-length zero bytes, so an empty salt is swapped for a view
  // of a fresh Secret sized to the digest length.
  if (salt.empty()) {
    zero_salt.size = size_t(EVP_MD_get_size(md));
    salt = zero_salt.view();
  }
  return hmac(md, salt, ikm);
}

Secret hkdf_expand_label(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                         size_t length) {
  // HkdfLabel: uint16 length, opaque label<7..255> = "tls13 " + label, opaque context<0..255>.
  uint8_t info[2 + 1 + 255 + 1 + 255 + 1];
  size_t n = 0;
  info[n++] = uint8_t(length >> 8);
  info[n++] = uint8_t(length);
  // The label length byte counts the 6-byte "tls13 " prefix too: for the label "key" it is 9.
  info[n++] = uint8_t(6 + label.size());
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = uint8_t(context.size());
  if (!context.empty()) std::memcpy(info + n, context.data(), context.size());
  n += context.size();

  // HKDF-Expand; every output here fits one or two HMAC blocks.
  Secret out;
  Secret t;
  size_t done = 0;
  uint8_t counter = 1;
  uint8_t block[48 + sizeof(info)];
  // Each round HMACs the previous block, the info and a counter starting at 1; a 12-byte output
  // with SHA-256 takes one round and keeps the first 12 of 32 bytes.
  while (done < length) {
    size_t b = 0;
    std::memcpy(block, t.bytes.data(), t.size);
    b += t.size;
    std::memcpy(block + b, info, n);
    b += n;
    block[b++] = counter++;
    t = hmac(md, secret, {block, b});
    size_t take = std::min(t.size, length - done);
    std::memcpy(out.bytes.data() + done, t.bytes.data(), take);
    done += take;
  }
  OPENSSL_cleanse(block, sizeof(block));
  out.size = length;
  return out;
}

Secret derive_secret(const EVP_MD* md, ByteView secret, std::string_view label, ByteView transcript_hash) {
  return hkdf_expand_label(md, secret, label, transcript_hash, size_t(EVP_MD_get_size(md)));
}

namespace {
// Hash of the empty string, used as the context of each "derived" step.
Secret empty_hash(const EVP_MD* md) {
  Secret h;
  unsigned len = 0;
  EVP_Digest(nullptr, 0, h.bytes.data(), &len, md, nullptr);
  h.size = len;
  return h;
}
}  // namespace

KeySchedule::KeySchedule(const CipherSuite& suite) : suite_(&suite) {}

// The early secret is extracted from the hash-length zeros secret with an empty salt. "derived"
// over the empty-string hash then yields the salt for extracting the handshake secret from the
// shared secret.
void KeySchedule::input_shared_secret(ByteView shared) {
  Secret zeros;
  zeros.size = suite_->hash_len;
  Secret early = hkdf_extract(md(), {}, zeros.view());
  Secret derived = derive_secret(md(), early.view(), "derived", empty_hash(md()).view());
  current_ = hkdf_extract(md(), derived.view(), shared);
}

Secret KeySchedule::client_handshake_traffic(ByteView h) const {
  return derive_secret(md(), current_.view(), "c hs traffic", h);
}
Secret KeySchedule::server_handshake_traffic(ByteView h) const {
  return derive_secret(md(), current_.view(), "s hs traffic", h);
}

// Moves current_ from the handshake secret to the master secret, so handshake traffic secrets can
// no longer be derived after this call.
void KeySchedule::input_master() {
  Secret derived = derive_secret(md(), current_.view(), "derived", empty_hash(md()).view());
  Secret zeros;
  zeros.size = suite_->hash_len;
  current_ = hkdf_extract(md(), derived.view(), zeros.view());
}

Secret KeySchedule::client_application_traffic(ByteView h) const {
  return derive_secret(md(), current_.view(), "c ap traffic", h);
}
Secret KeySchedule::server_application_traffic(ByteView h) const {
  return derive_secret(md(), current_.view(), "s ap traffic", h);
}

// The finished key is expanded from the given traffic secret with label "finished", then used as
// the HMAC key over the transcript hash.
Secret KeySchedule::finished_verify_data(ByteView base_key, ByteView transcript_hash) const {
  Secret finished_key = hkdf_expand_label(md(), base_key, "finished", {}, suite_->hash_len);
  return hmac(md(), finished_key.view(), transcript_hash);
}

// Derives the next-generation traffic secret from the current one, with the same length as the
// hash output.
Secret KeySchedule::next_application_traffic(ByteView current) const {
  return hkdf_expand_label(md(), current, "traffic upd", {}, suite_->hash_len);
}

}  // namespace qc::tls
