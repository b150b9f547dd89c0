#pragma once
// What the network diagnostic probes: thirteen web targets in four groups, two
// public DNS-over-HTTPS resolvers and the two public resolvers its DNS policy
// names. Build-time constants; tests point them at loopback.

#include <array>
#include <string>
#include <vector>

namespace qv::app::diagnostics {

struct ProbeTarget {
  std::string group;
  std::string name;
  std::string url;
};

struct ResolverTarget {
  std::string label;
  std::string url;
};

struct DiagnosticTargets {
  std::vector<ProbeTarget> probes;
  std::vector<ResolverTarget> resolvers;
  std::array<std::string, 2> local_servers;
};

DiagnosticTargets default_diagnostic_targets();

}  // namespace qv::app::diagnostics
