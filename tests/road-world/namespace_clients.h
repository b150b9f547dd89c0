#pragma once
// Kernel clients run inside a namespace, as a user's programs would ask: dig
// for a name's address, curl for a page.

#include <optional>
#include <string>

#include "netns/netns.h"

namespace qc::road {

// dig's A answer for `name` from `dns_server`, asked inside `ns` with 3 s per
// try: the last line (a CNAME chain comes first), or "" on failure.
std::string resolve_in(const qc::testing::NetNamespace& ns, const std::string& dns_server, const std::string& name,
                       int tries = 1);

// curl http://name/ inside `ns`, the name resolved through `dns_server` as
// above; the body, or nullopt on failure.
std::optional<std::string> http_get_in(const qc::testing::NetNamespace& ns, const std::string& dns_server,
                                       const std::string& name, int max_time_s = 10, int dns_tries = 1);

}  // namespace qc::road
