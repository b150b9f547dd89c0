/*
 * Builds self-signed test certificates with libcrypto and runs an OpenSSL server whose SSL object
 * reads from and writes to two memory BIOs, so a ClientConnection can be played against it with no
 * sockets. pump is the driver: it moves client output into the server's input BIO, runs a server
 * handshake step, cuts the server's output into whole records with take_records and hands them to
 * the client one at a time, optionally rewritten first. Key log lines are collected by a callback
 * into keylog and searched by logged_secret. The rest are wire helpers for hand-built handshake
 * messages, X25519 and hex.
 */
#include "openssl_peer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace qc::tls::testing {

// Nulling the source's pointers makes its destructor free nothing, so the key and certificate are
// freed exactly once, by the new owner.
TestCert::TestCert(TestCert&& o) noexcept : key(o.key), cert(o.cert), der(std::move(o.der)) {
  o.key = nullptr;
  o.cert = nullptr;
}
TestCert::~TestCert() {
  EVP_PKEY_free(key);
  X509_free(cert);
}

TestCert make_cert(KeyType type, const std::string& name) {
  TestCert c;
  switch (type) {
    case KeyType::p256: c.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case KeyType::p384: c.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    case KeyType::rsa: c.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)); break;
    case KeyType::ed25519: c.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  c.cert = X509_new();
  // X.509 versions count from zero, so 2 means a v3 certificate, which the subjectAltName
  // extension below needs.
  X509_set_version(c.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.cert), 1);
  // Valid from an hour in the past to a year ahead, so small clock differences do not make it "not
  // yet valid".
  X509_gmtime_adj(X509_getm_notBefore(c.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.cert), 3600L * 24 * 365);
  X509_set_pubkey(c.cert, c.key);
  X509_NAME* n = X509_get_subject_name(c.cert);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer equals subject and the signature below uses the certificate's own key, which makes it
  // self-signed and usable as its own trust root.
  X509_set_issuer_name(c.cert, n);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, c.cert, c.cert, nullptr, nullptr, 0);
  // The SAN covers both the given name and the loopback address, so a client may verify either.
  std::string san = "DNS:" + name + ",IP:127.0.0.1";
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  X509_add_ext(c.cert, e, -1);
  X509_EXTENSION_free(e);
  // Ed25519 signs the message itself, so no separate digest is passed for it; every other key type
  // signs over SHA-256.
  X509_sign(c.cert, c.key, type == KeyType::ed25519 ? nullptr : EVP_sha256());
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer, which is copied into der and then
  // released with OPENSSL_free.
  int len = i2d_X509(c.cert, &der);
  c.der.assign(der, der + len);
  OPENSSL_free(der);
  return c;
}

namespace {
void keylog_cb(const SSL* ssl, const char* line) {
  // The constructor stores the MemoryServer in the SSL's app data, which is how this free callback
  // finds the object to append to.
  auto* self = static_cast<MemoryServer*>(SSL_get_app_data(ssl));
  self->keylog.emplace_back(line);
}
int alpn_cb(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
            void* arg) {
  auto* want = static_cast<std::string*>(arg);
  (void)ssl;
  // in is the client's ALPN list in wire form, each name preceded by its one-byte length; for
  // "\x02h2\x08http/1.1" the loop looks at i = 0 (2 bytes) and then i = 3 (8 bytes).
  for (unsigned i = 0; i < inlen;) {
    unsigned l = in[i];
    if (std::string(reinterpret_cast<const char*>(in + i + 1), l) == *want) {
      *out = in + i + 1;
      *outlen = uint8_t(l);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + l;
  }
  // With no match the server acknowledges no protocol and the handshake continues without ALPN.
  return SSL_TLSEXT_ERR_NOACK;
}
}  // namespace

MemoryServer::MemoryServer(const ServerOptions& o) : cert_(make_cert(o.key)), alpn_(o.alpn) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, o.max_version);
  SSL_CTX_set_ciphersuites(ctx_, o.ciphersuites.c_str());
  // The groups string sets the key-exchange groups the server will accept, so tests can force a
  // HelloRetryRequest or a failure.
  SSL_CTX_set1_groups_list(ctx_, o.groups.c_str());
  SSL_CTX_use_certificate(ctx_, cert_.cert);
  SSL_CTX_use_PrivateKey(ctx_, cert_.key);
  SSL_CTX_set_keylog_callback(ctx_, keylog_cb);
  SSL_CTX_set_num_tickets(ctx_, 2);  // tickets arrive and must be ignored
  // The callback gets a pointer to the member alpn_, which lives as long as the server and its
  // context.
  if (!alpn_.empty()) SSL_CTX_set_alpn_select_cb(ctx_, alpn_cb, &alpn_);
  ssl_ = SSL_new(ctx_);
  SSL_set_app_data(ssl_, this);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // SSL_set_bio hands both BIOs to ssl_, which is why the destructor frees only ssl_ and ctx_.
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
}

MemoryServer::~MemoryServer() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

void MemoryServer::feed(ByteView b) { BIO_write(in_, b.data(), int(b.size())); }

Bytes MemoryServer::take_output() {
  Bytes out(size_t(BIO_pending(out_)));
  // BIO_pending gives how many bytes wait in the output BIO; reading exactly that many drains it
  // completely.
  if (!out.empty()) BIO_read(out_, out.data(), int(out.size()));
  return out;
}

void MemoryServer::step() {
  if (!handshake_done()) {
    SSL_do_handshake(ssl_);
    // Running out of input is the normal result of each step, and clearing the error queue keeps
    // that from affecting the next OpenSSL call; once the handshake is done a step does nothing.
    ERR_clear_error();
  }
}

std::string MemoryServer::read_all() {
  std::string s;
  char buf[16384];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof(buf));
    if (n <= 0) {
      // A zero return means the client sent close_notify; any other stop, such as waiting for more
      // input, just ends this read.
      if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) peer_closed = true;
      ERR_clear_error();
      break;
    }
    s.append(buf, size_t(n));
  }
  return s;
}

void MemoryServer::write(const std::string& data) {
  if (SSL_write(ssl_, data.data(), int(data.size())) <= 0) throw std::runtime_error("SSL_write failed");
}

Bytes MemoryServer::logged_secret(const std::string& label) const {
  for (const auto& line : keylog)
    if (line.rfind(label + " ", 0) == 0) return from_hex(line.substr(line.rfind(' ') + 1));
  return {};
}

std::vector<Bytes> take_records(Bytes& stream) {
  std::vector<Bytes> out;
  size_t pos = 0;
  while (stream.size() - pos >= 5) {
    // A record header is type, two version bytes and a big-endian 16-bit length; for 17 03 03 00
    // 20 the body is 32 bytes and the record 37.
    size_t len = size_t(stream[pos + 3]) << 8 | stream[pos + 4];
    // A partial record stays in stream until more bytes arrive.
    if (stream.size() - pos < 5 + len) break;
    out.emplace_back(stream.begin() + long(pos), stream.begin() + long(pos + 5 + len));
    pos += 5 + len;
  }
  stream.erase(stream.begin(), stream.begin() + long(pos));
  return out;
}

std::optional<TlsError> pump(ClientConnection& client, MemoryServer& server,
                             const std::function<void(Bytes&)>& rewrite) {
  // pending keeps a partial server record across rounds until it is complete.
  Bytes pending;
  // At most 50 rounds, so a pair that keeps exchanging bytes cannot loop forever.
  for (int round = 0; round < 50; ++round) {
    bool moved = false;
    if (client.has_output()) {
      server.feed(client.take_output());
      moved = true;
    }
    server.step();
    Bytes out = server.take_output();
    if (!out.empty()) moved = true;
    pending.insert(pending.end(), out.begin(), out.end());
    for (auto& rec : take_records(pending)) {
      if (rewrite) rewrite(rec);
      if (auto r = client.process_record(rec); !r) {
        // Before returning the client's error, its queued output (such as an alert) is delivered
        // and the server stepped once, so the server sees it.
        if (client.has_output()) server.feed(client.take_output());
        server.step();
        return r.error();
      }
    }
    // Stops once a round moved nothing in either direction and the client has nothing new to send.
    if (!moved && !client.has_output()) break;
  }
  return std::nullopt;
}

std::shared_ptr<ClientConfig> config_trusting(const TestCert& cert) {
  auto cfg = std::make_shared<ClientConfig>();
  cfg->verifier = WebPkiVerifier::with_roots({cert.der});
  return cfg;
}

Bytes from_hex(const std::string& hex) {
  Bytes out;
  // Two characters per byte; an odd final character is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes handshake_message(uint8_t type, ByteView body) {
  Bytes m(4 + body.size());
  m[0] = type;
  // Body length as 24-bit big-endian: a 2-byte body gives 00 00 02.
  m[1] = uint8_t(body.size() >> 16);
  m[2] = uint8_t(body.size() >> 8);
  m[3] = uint8_t(body.size());
  std::copy(body.begin(), body.end(), m.begin() + 4);
  return m;
}

Bytes server_hello_message(ByteView random, ByteView session_id, uint16_t suite,
                           const std::vector<std::pair<uint16_t, Bytes>>& extensions) {
  Bytes body;
  WireWriter w(body);
  // Fixed legacy version, random, echoed session id, suite and a zero compression method, then the
  // extension block with supported_versions always first.
  w.u16(0x0303);
  w.bytes(random);
  w.u8(uint8_t(session_id.size()));
  w.bytes(session_id);
  w.u16(suite);
  w.u8(0);
  auto exts = w.open(2);
  w.u16(43);  // supported_versions: TLS 1.3
  w.u16(2);
  w.u16(0x0304);
  for (const auto& [type, payload] : extensions) {
    w.u16(type);
    w.u16(uint16_t(payload.size()));
    w.bytes(payload);
  }
  w.close(exts);
  // Handshake type 2 is ServerHello.
  return handshake_message(2, body);
}

Bytes x25519(ByteView priv, ByteView peer) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  Bytes out(32);
  size_t n = 32;
  // An empty peer selects the public-key mode; otherwise both inputs must be 32 bytes.
  if (peer.empty()) {
    EVP_PKEY_get_raw_public_key(k, out.data(), &n);
  } else {
    EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_derive_init(c);
    EVP_PKEY_derive_set_peer(c, p);
    EVP_PKEY_derive(c, out.data(), &n);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(p);
  }
  EVP_PKEY_free(k);
  return out;
}

std::string to_hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    // High nibble first, lower case: 0xAB becomes "ab".
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

}  // namespace qc::tls::testing
