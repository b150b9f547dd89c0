// TLS client figures: full handshakes per second against OpenSSL's server
// (driven in memory, so the kernel is not measured), next to OpenSSL's own
// client against the same server; ML-KEM-768 costs; record-layer throughput
// next to OpenSSL's record layer (SSL_write into a memory BIO).

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tls/client_connection.h"
#include "tls/codepoints.h"
#include "tls/mlkem768.h"
#include "tls/record_layer.h"

using namespace qc::tls;

namespace {

// Builds one self-signed P-256 certificate for "localhost" and a server context limited to
// TLS_AES_128_GCM_SHA256. The certificate's DER form is kept in `der` so clients can trust it as
// their only root.
struct Server {
  SSL_CTX* ctx;
  Bytes der;
  Server() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The certificate is valid from one hour in the past to one day ahead, which covers any
    // benchmark run.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* n = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject, and the certificate is signed below with its own key, so it is its
    // own root.
    X509_set_issuer_name(cert, n);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
    X509_sign(cert, key, EVP_sha256());
    unsigned char* d = nullptr;
    // With `d` null, i2d_X509 allocates the buffer itself and returns its length; the buffer is
    // copied into `der` and then released with OPENSSL_free.
    int len = i2d_X509(cert, &d);
    der.assign(d, d + len);
    OPENSSL_free(d);
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
    // With no tickets and no session cache, the server sends no post-handshake records and offers
    // no resumption, so every iteration measures a full handshake.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // The context took its own references to the certificate and key, so the local ones can be
    // dropped here.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A function-local static, so the key, certificate and context are made once, on first use. They
// are shared by every benchmark and never freed.
Server& server() {
  static Server s;
  return s;
}

// One server-side SSL per handshake, on memory BIOs. The caller writes client bytes into `in`, and
// take() drains what the server wrote to `out`.
struct ServerConn {
  SSL* ssl;
  BIO *in, *out;
  ServerConn() {
    ssl = SSL_new(server().ctx);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    // SSL_set_bio hands both BIOs to `ssl`, so the destructor frees only `ssl`.
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
  }
  ~ServerConn() { SSL_free(ssl); }
  // Returns every byte the server has pending, or an empty buffer if there is none.
  Bytes take() {
    Bytes b(size_t(BIO_pending(out)));
    if (!b.empty()) BIO_read(out, b.data(), int(b.size()));
    return b;
  }
};

// TLS 1.3 only, and the verifier trusts just the benchmark server's certificate.
std::shared_ptr<ClientConfig> client_config(std::vector<uint16_t> groups) {
  auto cfg = std::make_shared<ClientConfig>();
  cfg->groups = std::move(groups);
  cfg->enable_tls12 = false;
  cfg->verifier = WebPkiVerifier::with_roots({server().der});
  return cfg;
}

// Each iteration creates a fresh client and server and passes bytes between them in memory. The
// client's output goes to the server; the server's output is split into records and fed to the
// client.
void our_handshakes(benchmark::State& state, std::vector<uint16_t> groups) {
  auto cfg = client_config(std::move(groups));
  for (auto _ : state) {
    auto client = ClientConnection::create(cfg, "localhost");
    ServerConn s;
    Bytes pending;
    // The round cap of 10 ends the loop if the exchange stalls instead of spinning forever.
    for (int i = 0; i < 10 && !(*client)->handshake_complete(); ++i) {
      Bytes out = (*client)->take_output();
      BIO_write(s.in, out.data(), int(out.size()));
      SSL_do_handshake(s.ssl);
      // The server stops with a want-read status once its input runs out; clearing the error queue
      // keeps entries from piling up across rounds.
      ERR_clear_error();
      Bytes in = s.take();
      // Server output can end in the middle of a record, so leftover bytes wait in `pending` for
      // the next round.
      pending.insert(pending.end(), in.begin(), in.end());
      size_t pos = 0;
      while (pending.size() - pos >= 5) {
        // The record length is big-endian in header bytes 3 and 4. For example, a header ending 00
        // 7a gives length 122, so the record spans 127 bytes.
        size_t len = size_t(pending[pos + 3]) << 8 | pending[pos + 4];
        if (pending.size() - pos < 5 + len) break;
        if (!(*client)->process_record(std::span<uint8_t>(pending.data() + pos, 5 + len))) {
          state.SkipWithError("handshake failed");
          return;
        }
        pos += 5 + len;
      }
      // Drops the records already given to the client and keeps only a partial tail.
      pending.erase(pending.begin(), pending.begin() + long(pos));
    }
    // The client's last flight, its Finished message, is produced after the loop exits, and the
    // server needs it to complete.
    Bytes fin = (*client)->take_output();
    BIO_write(s.in, fin.data(), int(fin.size()));
    SSL_do_handshake(s.ssl);
    if (!SSL_is_init_finished(s.ssl)) state.SkipWithError("server did not finish");
  }
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Handshake_Ours_X25519(benchmark::State& state) { our_handshakes(state, {group::x25519}); }
// Offers X25519MLKEM768 and X25519 (the Chrome shape); OpenSSL 3.0 takes X25519,
// so the figure shows what the ML-KEM key generation adds.
void BM_Handshake_Ours_X25519MLKEM768Offered(benchmark::State& state) {
  our_handshakes(state, {group::x25519mlkem768, group::x25519});
}

// Baseline: OpenSSL's client against the same server with X25519 only, verifying the certificate
// chain and the hostname.
void BM_Handshake_OpenSslClient_X25519(benchmark::State& state) {
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(cctx, "X25519");
  X509_STORE* store = SSL_CTX_get_cert_store(cctx);
  const unsigned char* p = server().der.data();
  X509* root = d2i_X509(nullptr, &p, long(server().der.size()));
  X509_STORE_add_cert(store, root);
  X509_free(root);
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
  for (auto _ : state) {
    SSL* c = SSL_new(cctx);
    SSL_set1_host(c, "localhost");
    BIO *cin = BIO_new(BIO_s_mem()), *cout = BIO_new(BIO_s_mem());
    SSL_set_bio(c, cin, cout);
    SSL_set_connect_state(c);
    ServerConn s;
    // Each round runs the client, passes its bytes to the server, and returns the server's reply,
    // until both sides report done.
    for (int i = 0; i < 10 && !(SSL_is_init_finished(c) && SSL_is_init_finished(s.ssl)); ++i) {
      SSL_do_handshake(c);
      Bytes out(size_t(BIO_pending(cout)));
      if (!out.empty()) BIO_read(cout, out.data(), int(out.size()));
      BIO_write(s.in, out.data(), int(out.size()));
      SSL_do_handshake(s.ssl);
      Bytes in = s.take();
      BIO_write(cin, in.data(), int(in.size()));
      ERR_clear_error();
    }
    if (!SSL_is_init_finished(c)) state.SkipWithError("OpenSSL client did not finish");
    SSL_free(c);
  }
  SSL_CTX_free(cctx);
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MlKem768_KeyGen(benchmark::State& state) {
  // Seeds are fixed, and d[0] is bumped each iteration so every call derives a different key pair.
  uint8_t d[32] = {1}, z[32] = {2}, ek[mlkem768::kEncapsulationKeySize], dk[mlkem768::kDecapsulationKeySize];
  for (auto _ : state) {
    mlkem768::keygen_from_seed(d, z, ek, dk);
    benchmark::DoNotOptimize(ek);
    d[0]++;
  }
}

// Keys and ciphertext are made once outside the loop, so only decapsulation is timed.
void BM_MlKem768_Decaps(benchmark::State& state) {
  uint8_t d[32] = {1}, z[32] = {2}, m[32] = {3}, ek[mlkem768::kEncapsulationKeySize],
          dk[mlkem768::kDecapsulationKeySize], ct[mlkem768::kCiphertextSize], ss[32];
  mlkem768::keygen_from_seed(d, z, ek, dk);
  mlkem768::encapsulate_deterministic(ek, m, ct, ss);
  for (auto _ : state) {
    mlkem768::decapsulate(dk, ct, ss);
    benchmark::DoNotOptimize(ss);
  }
}

void BM_MlKem768_Encaps(benchmark::State& state) {
  uint8_t d[32] = {1}, z[32] = {2}, m[32] = {3}, ek[mlkem768::kEncapsulationKeySize],
          dk[mlkem768::kDecapsulationKeySize], ct[mlkem768::kCiphertextSize], ss[32];
  mlkem768::keygen_from_seed(d, z, ek, dk);
  for (auto _ : state) {
    mlkem768::encapsulate_deterministic(ek, m, ct, ss);
    benchmark::DoNotOptimize(ss);
  }
}

// Seal then open 16 KiB records with our record layer.
void our_records(benchmark::State& state, uint16_t suite_id) {
  const CipherSuite& suite = *find_tls13_suite(suite_id);
  Secret secret;
  // Only the length is set. Both directions install the same secret, so `open` can verify what
  // `seal` produced.
  secret.size = suite.hash_len;
  RecordProtection seal, open;
  seal.install(suite, secret, true);
  open.install(suite, secret, false);
  Bytes plain(kMaxPlaintext, 0x61), out;
  out.reserve(kMaxPlaintext + 64);
  for (auto _ : state) {
    out.clear();
    (void)seal.seal(kApplicationData, plain, out);
    // The header is rebuilt from the sealed output. Its length field excludes the 5 header bytes,
    // and 0x0303 is the fixed version value TLS 1.3 records carry.
    RecordHeader h{kApplicationData, 0x0303, uint16_t(out.size() - 5)};
    // The 5 header bytes are passed as their own view, separate from the encrypted body that
    // follows them.
    auto r = open.open(h, ByteView(out.data(), 5), std::span<uint8_t>(out).subspan(5));
    benchmark::DoNotOptimize(r);
  }
  // Throughput counts plaintext bytes only, not the header or the tag.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMaxPlaintext));
}

// The same work with OpenSSL's record layer: one side writes, the other reads.
void openssl_records(benchmark::State& state, const char* suite) {
  // A private server context, so the suite can be set without changing the shared one used by the
  // handshake benchmarks.
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  {
    SSL* tmp = SSL_new(server().ctx);  // borrow the cert and key
    SSL_CTX_use_certificate(sctx, SSL_get_certificate(tmp));
    SSL_CTX_use_PrivateKey(sctx, SSL_get_privatekey(tmp));
    SSL_free(tmp);
  }
  SSL_CTX_set_ciphersuites(sctx, suite);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_ciphersuites(cctx, suite);
  SSL *c = SSL_new(cctx), *s = SSL_new(sctx);
  BIO *c2s = BIO_new(BIO_s_mem()), *s2c = BIO_new(BIO_s_mem());
  // Each BIO is attached to both SSLs, as the writer's output and the reader's input, and
  // SSL_set_bio takes one reference per attachment. The extra references make the counts match.
  BIO_up_ref(c2s);
  BIO_up_ref(s2c);
  SSL_set_bio(c, s2c, c2s);
  SSL_set_bio(s, c2s, s2c);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  // Ten alternating handshake steps are run without checking the result.
  for (int i = 0; i < 10; ++i) {
    SSL_do_handshake(c);
    SSL_do_handshake(s);
  }
  ERR_clear_error();
  Bytes plain(kMaxPlaintext, 0x61), got(kMaxPlaintext);
  for (auto _ : state) {
    // The full 16 KiB goes into c2s, and SSL_read on the server drains it in the same iteration.
    SSL_write(c, plain.data(), int(plain.size()));
    int n = SSL_read(s, got.data(), int(got.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMaxPlaintext));
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
}

// 0x1301 and 0x1303 are the TLS 1.3 codepoints for the same suites named in the OpenSSL variants.
void BM_Records_Ours_AES128GCM(benchmark::State& s) { our_records(s, 0x1301); }
void BM_Records_OpenSsl_AES128GCM(benchmark::State& s) { openssl_records(s, "TLS_AES_128_GCM_SHA256"); }
void BM_Records_Ours_ChaCha20Poly1305(benchmark::State& s) { our_records(s, 0x1303); }
void BM_Records_OpenSsl_ChaCha20Poly1305(benchmark::State& s) { openssl_records(s, "TLS_CHACHA20_POLY1305_SHA256"); }

}  // namespace

BENCHMARK(BM_Handshake_Ours_X25519);
BENCHMARK(BM_Handshake_Ours_X25519MLKEM768Offered);
BENCHMARK(BM_Handshake_OpenSslClient_X25519);
BENCHMARK(BM_MlKem768_KeyGen);
BENCHMARK(BM_MlKem768_Encaps);
BENCHMARK(BM_MlKem768_Decaps);
BENCHMARK(BM_Records_Ours_AES128GCM);
BENCHMARK(BM_Records_OpenSsl_AES128GCM);
BENCHMARK(BM_Records_Ours_ChaCha20Poly1305);
BENCHMARK(BM_Records_OpenSsl_ChaCha20Poly1305);
BENCHMARK_MAIN();
