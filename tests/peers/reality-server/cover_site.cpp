/*
 * Runs a local HTTPS server to stand in as the cover site. It builds a throwaway CA and a site
 * certificate in memory, writes the CA as PEM when a path is given, and accepts loopback
 * connections on a background thread, serving each on its own detached thread. Each connection is
 * TLS-accepted and read until its request headers are in. The requested host name (the h2
 * :authority or the HTTP/1.1 Host header) is reported through emit_event, and a fixed minimal
 * reply is sent.
 */
#include "cover_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "wire_util.h"

namespace reality_peer {
namespace {

// With no issuer the certificate is self-signed: it takes its own subject as the issuer name and
// is signed with its own key. `ca` picks CA extensions over server-leaf ones.
X509* new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                      const std::string& dns_name) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  // The static counter gives each certificate built in this process the next serial, so the CA and
  // the site certificate never share one.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Backdated by an hour so a certificate made at startup is already valid for a peer whose clock
  // is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer certificate is the source for authorityKeyIdentifier; a self-signed certificate is
  // its own source.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
    add(NID_subject_key_identifier, "hash");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature");
    add(NID_ext_key_usage, "serverAuth");
    add(NID_subject_alt_name, "DNS:" + dns_name + ",IP:127.0.0.1");
    add(NID_authority_key_identifier, "keyid:always");
  }
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// The :authority of the client's one HEADERS frame, or "?".
std::string h2_authority(const Bytes& data) {
  // HTTP/2 frames follow the 24-byte preface. Each has a 9-byte header with a 24-bit big-endian
  // length; for example, bytes 00 00 1A give a 26-byte body.
  std::size_t pos = 24;  // connection preface
  while (pos + 9 <= data.size()) {
    std::size_t length = (std::size_t{data[pos]} << 16) | (std::size_t{data[pos + 1]} << 8) | data[pos + 2];
    std::uint8_t type = data[pos + 3];
    std::size_t body = pos + 9;
    // A frame not yet fully received stops the scan and yields "?", so serve_one keeps reading.
    if (body + length > data.size()) break;
    if (type == 1) {
      std::size_t at = body, end = body + length;
      while (at < end) {
        std::uint8_t b = data[at];
        if (b & 0x80) { ++at; continue; }  // indexed field
        // Matches only a literal field whose name is HPACK static index 1 (:authority). Any other
        // non-indexed form ends the scan of this frame.
        if ((b & 0xF0) == 0x00 && (b & 0x0F) == 1 && at + 1 < end) {  // literal, name index 1
          ++at;
          std::size_t value = data[at] & 0x7F;
          ++at;
          // A length byte of 0x7F followed by 0x05 gives 127 + 5 = 132 bytes.
          if (value == 0x7F && at < end) value = 0x7F + data[at++];  // one continuation byte suffices here
          if (at + value > end) break;
          return std::string(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + value));
        }
        break;
      }
    }
    pos = body + length;
  }
  return "?";
}

void serve_one(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    const unsigned char* alpn = nullptr;
    unsigned int alpn_length = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_length);
    // Only an exact "h2" ALPN result takes the HTTP/2 path; no ALPN at all is handled as HTTP/1.1.
    bool h2 = alpn_length == 2 && std::memcmp(alpn, "h2", 2) == 0;
    Bytes request;
    std::uint8_t buffer[4096];
    // Read until the request is complete (h2: the HEADERS frame; http/1.1: the blank line).
    for (int reads = 0; reads < 16; ++reads) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      request.insert(request.end(), buffer, buffer + n);
      if (h2 && h2_authority(request) != "?") break;
      if (!h2 && std::string(request.begin(), request.end()).find("\r\n\r\n") != std::string::npos) break;
    }
    if (h2) {
      emit_event("cover-request h2 authority=" + h2_authority(request));
      // An empty SETTINGS frame and a GOAWAY: enough for a client that reads once.
      static const std::uint8_t reply[] = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
      SSL_write(ssl, reply, sizeof reply);
    } else {
      std::string text(request.begin(), request.end());
      std::size_t host = text.find("\r\nHost: ");
      // Case-sensitive match on "Host: " with one space; the name runs up to the next CRLF.
      std::string name = host == std::string::npos ? "?" : text.substr(host + 8, text.find("\r\n", host + 8) - host - 8);
      emit_event("cover-request http1 host=" + name);
      const char* reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\ncover";
      SSL_write(ssl, reply, static_cast<int>(std::strlen(reply)));
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace

std::uint16_t start_cover_site(const std::string& name, const std::string& ca_path) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = new_certificate(ca_key, "Quorvelin Test Root", nullptr, nullptr, true, "");
  EVP_PKEY* site_key = EVP_EC_gen("P-256");
  X509* site = new_certificate(site_key, name.c_str(), ca, ca_key, false, name);
  // An empty path skips writing the CA; failing to open the file returns 0 before anything
  // listens.
  if (!ca_path.empty()) {
    FILE* out = std::fopen(ca_path.c_str(), "w");
    if (!out) return 0;
    PEM_write_X509(out, ca);
    std::fclose(out);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx, site);
  SSL_CTX_use_PrivateKey(ctx, site_key);
  SSL_CTX_add1_chain_cert(ctx, ca);
  SSL_CTX_set_alpn_select_cb(ctx, select_web_alpn, nullptr);
  SSL_CTX_set_num_tickets(ctx, 0);

  std::uint16_t port = 0;
  // Port 0 is passed in, and the port actually bound comes back through `port`, which is what the
  // caller advertises.
  int listener = listen_loopback(0, port);
  if (listener < 0) return 0;
  // The accept loop runs for the life of the process, so ctx and the listener are never freed; a
  // failed accept is simply retried.
  std::thread([ctx, listener] {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread(serve_one, ctx, fd).detach();
    }
  }).detach();
  return port;
}

}  // namespace reality_peer
