// Handshake messages after a valid ServerHello, fed straight to the sans-I/O
// handshake (no record protection in the way): EncryptedExtensions,
// Certificate, CompressedCertificate, CertificateRequest, CertificateVerify,
// Finished, and post-handshake messages.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "tls/client_handshake.h"
#include "tls/wire.h"

using namespace qc::tls;

namespace {

// Builds one fixed ServerHello that selects version 0x0304, suite 0x1301 and an X25519 share,
// whose public key OpenSSL computes from a constant private key, so that the handshake can proceed
// to the messages the fuzzer feeds.
Bytes server_hello() {
  static const uint8_t kServerKey[32] = {9};
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kServerKey, 32);
  uint8_t pub[32];
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub, &n);
  EVP_PKEY_free(k);
  Bytes m{handshake_type::server_hello, 0, 0, 0};
  WireWriter w(m);
  w.u16(0x0303);
  w.bytes(Bytes(32, 0x11));
  w.u8(32);
  w.bytes(Bytes(32, 0));
  w.u16(0x1301);
  w.u8(0);
  auto exts = w.open(2);
  w.u16(ext::supported_versions);
  w.u16(2);
  w.u16(0x0304);
  w.u16(ext::key_share);
  // 36 = 2-byte group + 2-byte key length + 32-byte public key.
  w.u16(36);
  w.u16(group::x25519);
  w.u16(32);
  w.bytes(ByteView(pub, 32));
  w.close(exts);
  // The header was written with a zero length; here it is patched to the body size, big-endian
  // over three bytes.
  size_t len = m.size() - 4;
  m[1] = uint8_t(len >> 16);
  m[2] = uint8_t(len >> 8);
  m[3] = uint8_t(len);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto cfg = fuzzing::fuzz_config();
  static const Bytes hello = server_hello();
  auto hs = ClientHandshake::create(cfg, "example.com");
  if (!hs) return 0;
  std::vector<HandshakeAction> actions;
  if (!(*hs)->start(actions) || !(*hs)->handle(hello, actions)) __builtin_trap();  // the harness itself is wrong
  size_t pos = 0;
  // Splits the input into handshake messages, clamping each 24-bit declared length to what
  // remains: with 10 bytes left and 256 declared, len becomes 6. The header is then rewritten to
  // match.
  while (size - pos >= 4) {
    size_t declared = size_t(data[pos + 1]) << 16 | size_t(data[pos + 2]) << 8 | data[pos + 3];
    size_t len = std::min(declared, size - pos - 4);
    Bytes msg(data + pos, data + pos + 4 + len);
    msg[1] = uint8_t(len >> 16);
    msg[2] = uint8_t(len >> 8);
    msg[3] = uint8_t(len);
    pos += 4 + len;
    actions.clear();
    if (!(*hs)->handle(msg, actions)) break;
  }
  return 0;
}
