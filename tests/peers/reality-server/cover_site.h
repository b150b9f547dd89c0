#pragma once
// The "real site" REALITY hides behind: a local HTTPS server whose certificate
// is issued by a test CA. Connections that fail REALITY authentication are
// forwarded here; every request it sees becomes an event line.

#include <cstdint>
#include <string>

namespace reality_peer {

// Creates the CA and the site certificate (for `name` and 127.0.0.1), writes the
// CA certificate as PEM to `ca_path`, starts serving on a loopback port and
// returns that port (0 on failure).
std::uint16_t start_cover_site(const std::string& name, const std::string& ca_path);

}  // namespace reality_peer
