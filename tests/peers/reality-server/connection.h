#pragma once
// One client connection of the test server: the REALITY gate on an OpenSSL
// TLS 1.3 server, then VLESS with Vision and XUDP relayed to loopback targets,
// or the hand-over to the cover site when the gate stays shut.

#include <openssl/ssl.h>

#include <cstdint>

#include "server_options.h"

namespace reality_peer {

// Builds the shared server context (TLS 1.3 only, X25519, the gate callbacks).
SSL_CTX* make_reality_context(const ServerOptions& options);

// Serves one accepted connection to its end; closes `fd`.
void serve_connection(SSL_CTX* ctx, const ServerOptions& options, std::uint16_t cover_port, int fd);

}  // namespace reality_peer
