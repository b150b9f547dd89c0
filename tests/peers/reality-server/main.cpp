// REALITY + VLESS/Vision/XUDP test server on OpenSSL's TLS 1.3 server.
//
//   qv_reality_server --private-key B64URL --user-id UUID [--short-id HEX]...
//                     [--port N] [--cover-ca PATH] [--cover-name NAME]
//                     [--max-skew SECONDS] [--fault NAME]...
//                     [--resolve NAME=LOOPBACK-IPV4]...
//
// Prints "ready port=P cover_port=C public_key=K" once listening on loopback,
// then one "event ..." line per notable step. Exits when its standard input
// closes, so a test that dies never leaves it behind.
//
// Faults: bad-padding (first Vision frame has command 3), wrong-uuid (Vision
// frames echo another user id), short-reads (the first 200 downlink bytes go
// out one TLS record per byte), direct (padding ends with the direct command;
// the rest of the downlink is raw TCP), mid-frame-close (half a Vision frame,
// then the TCP connection is cut), no-handshake (accept, never answer),
// xudp-keepalive (a keep-alive frame before each reply), xudp-addressless
// (replies carry no address), xudp-end (an end frame after the first reply).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "connection.h"
#include "cover_site.h"
#include "reality_gate.h"
#include "server_options.h"
#include "wire_util.h"

using namespace reality_peer;

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "qv_reality_server: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ServerOptions options;
  bool have_key = false, have_user = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return usage("missing value");
    std::string value = argv[++i];
    Bytes bytes;
    if (flag == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (flag == "--private-key") {
      if (!parse_base64url(value, bytes) || bytes.size() != 32) return usage("bad --private-key");
      std::copy(bytes.begin(), bytes.end(), options.private_key.begin());
      have_key = true;
    } else if (flag == "--user-id") {
      if (!parse_uuid(value, options.user_id)) return usage("bad --user-id");
      have_user = true;
    } else if (flag == "--short-id") {
      if (!parse_hex(value, bytes) || bytes.size() > 8) return usage("bad --short-id");
      std::array<std::uint8_t, 8> id{};
      std::copy(bytes.begin(), bytes.end(), id.begin());
      options.short_ids.push_back(id);
    } else if (flag == "--cover-ca") {
      options.cover_ca_path = value;
    } else if (flag == "--cover-name") {
      options.cover_name = value;
    } else if (flag == "--max-skew") {
      options.max_time_skew = std::stoll(value);
    } else if (flag == "--resolve") {
      auto eq = value.find('=');
      in_addr address{};
      if (eq == std::string::npos || eq == 0 || ::inet_pton(AF_INET, value.c_str() + eq + 1, &address) != 1 ||
          (ntohl(address.s_addr) >> 24) != 127)
        return usage("bad --resolve");
      std::string name = value.substr(0, eq);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      options.names[name] = value.substr(eq + 1);
    } else if (flag == "--fault") {
      options.faults.insert(value);
    } else {
      return usage("unknown flag");
    }
  }
  if (!have_key || !have_user) return usage("--private-key and --user-id are required");
  if (options.short_ids.empty()) options.short_ids.push_back({});

  std::uint16_t cover_port = start_cover_site(options.cover_name, options.cover_ca_path);
  if (cover_port == 0) return usage("cover site failed");
  SSL_CTX* ctx = make_reality_context(options);

  std::uint16_t port = 0;
  int listener = listen_loopback(options.port, port);
  if (listener < 0) return usage("cannot listen");

  auto public_key = x25519_public(options.private_key);
  std::printf("ready port=%u cover_port=%u public_key=%s\n", port, cover_port,
              base64url(public_key.data(), public_key.size()).c_str());
  std::fflush(stdout);

  std::thread([] {
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    std::fflush(stdout);
    ::_exit(0);
  }).detach();

  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serve_connection, ctx, std::cref(options), cover_port, fd).detach();
  }
}
