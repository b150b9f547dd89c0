#pragma once
// The daemon's listening socket: the one systemd passed (socket activation,
// LISTEN_PID/LISTEN_FDS, no libsystemd needed) or one the daemon binds itself
// in a root-owned directory.

#include <optional>
#include <string>

namespace qv::helper {

// The descriptor systemd passed when LISTEN_PID names this process and
// LISTEN_FDS is 1 and fd 3 is a listening Unix stream socket; nullopt when the
// process was not socket-activated. Clears the variables so children do not see
// them. `error` is set when activation was attempted but is unusable.
std::optional<int> activated_listener(std::string& error);

// Creates the socket's directory (root-owned, 0755) when missing, refuses a
// directory that is not a root-owned real directory writable only by root,
// and listens with mode 0666. The socket appears at `path` (replacing a stale
// one) only once it listens. -1 and `error` on failure.
int bind_listener(const std::string& path, std::string& error);

}  // namespace qv::helper
