#pragma once
// The two short-connection measures of the connection bench, run from threads
// that entered the client's and the server's namespaces: new connections a
// second (connect, a one-byte request, its one-byte answer, close; one client,
// one connection after the other) and request/response a second on one open
// connection (one byte each way, one outstanding), with the latency of each
// transaction, against the tests' echo server (tests/support/echo_server.h).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "netns/netns.h"

namespace qv::bench {

// What one measure gave: transactions completed and their latencies.
struct ProbeResult {
  std::uint64_t transactions = 0;
  double seconds = 0;
  std::uint64_t failures = 0;           // connects or exchanges that failed (each one ends that transaction)
  std::vector<double> latency_us;       // one per transaction (a sample of at most 200,000)

  double rate() const { return seconds > 0 ? double(transactions) / seconds : 0; }
  // The latency at `fraction` (0.5: the median), in microseconds.
  double percentile(double fraction) const;
};

// Connections one after the other for `seconds`, from `ns` to `address`,
// taking the server's ports in turn (so that the client's closed connections,
// waiting out their time in TIME-WAIT, never run it out of ports).
ProbeResult connection_rate(const qc::testing::NetNamespace& ns, const std::string& address, int first_port, int ports,
                            double seconds);

// One connection from `ns` to `address:port`, request/response for `seconds`.
ProbeResult request_response(const qc::testing::NetNamespace& ns, const std::string& address, int port, double seconds);

// Lets the namespace's clients take any port above 1023.
void widen_client_ports(const qc::testing::NetNamespace& ns);

}  // namespace qv::bench
