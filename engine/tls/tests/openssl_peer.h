#pragma once
// Test helpers: self-signed certificates made with libcrypto, and OpenSSL's
// TLS server (libssl) driven in memory so that our client and it can be
// pumped against each other one record at a time.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <vector>

#include "tls/client_connection.h"
#include "tls/wire.h"

namespace qc::tls::testing {

enum class KeyType { p256, p384, rsa, ed25519 };

struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Bytes der;
  TestCert() = default;
  TestCert(const TestCert&) = delete;
  TestCert(TestCert&& o) noexcept;
  ~TestCert();
};

TestCert make_cert(KeyType type, const std::string& name = "localhost");

struct ServerOptions {
  KeyType key = KeyType::p256;
  std::string ciphersuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
  std::string groups = "X25519:P-256:P-384";
  int max_version = TLS1_3_VERSION;
  std::string alpn;  // protocol the server selects when offered
};

class MemoryServer {
 public:
  explicit MemoryServer(const ServerOptions& options);
  ~MemoryServer();
  MemoryServer(const MemoryServer&) = delete;

  void feed(ByteView bytes);
  Bytes take_output();
  // One step of the server: handshake until done, then read application data.
  void step();
  bool handshake_done() const { return SSL_is_init_finished(ssl_) == 1; }
  std::string read_all();
  void write(const std::string& data);
  SSL* ssl() { return ssl_; }
  const TestCert& cert() const { return cert_; }
  // Secrets from the key log, by label ("SERVER_HANDSHAKE_TRAFFIC_SECRET" ...).
  Bytes logged_secret(const std::string& label) const;
  bool peer_closed = false;
  std::vector<std::string> keylog;

 private:
  TestCert cert_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string alpn_;
};

// Splits complete records off the front of `stream`.
std::vector<Bytes> take_records(Bytes& stream);

// Moves bytes between the two until both are idle. `server_to_client` may
// rewrite each server record before the client sees it. Returns the client's
// first error, if any.
std::optional<TlsError> pump(ClientConnection& client, MemoryServer& server,
                             const std::function<void(Bytes&)>& server_to_client = {});

std::shared_ptr<ClientConfig> config_trusting(const TestCert& cert);

Bytes from_hex(const std::string& hex);
// A handshake message: type, 24-bit length, body.
Bytes handshake_message(uint8_t type, ByteView body);
// A ServerHello (a HelloRetryRequest when `random` is the retry value) with
// TLS 1.3 in supported_versions and the given further extensions (type, body).
Bytes server_hello_message(ByteView random, ByteView session_id, uint16_t suite,
                           const std::vector<std::pair<uint16_t, Bytes>>& extensions);
// X25519 with libcrypto: the public key of `priv`, or the agreement with `peer`.
Bytes x25519(ByteView priv, ByteView peer = {});
std::string to_hex(ByteView bytes);

}  // namespace qc::tls::testing
