#pragma once
// Writing a whole frame to a blocking stream socket, shared by the
// application's helper client and the test peers that speak raw frames.

#include <string_view>

namespace qv::helper {

// Writes all of `bytes` or fails. A peer that went away is a failure, never a
// SIGPIPE; a send time-out set on the socket ends the wait the same way.
bool send_all(int fd, std::string_view bytes);

}  // namespace qv::helper
