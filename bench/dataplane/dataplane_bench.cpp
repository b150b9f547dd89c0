// Prints the data plane's TCP throughput (iperf3, 1 and 8 flows) next to the
// kernel's over a veth pair, the ratio, the peak RSS and the memory of idle
// TCP sessions. Needs root, /dev/net/tun and iperf3.
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <regex>
#include <string>

#include "dataplane_harness.h"

namespace {

using qc::testing::NetNamespace;
using qc::tun::testing::DataPlaneHarness;

double iperf_gbits(const NetNamespace& client, const std::string& server, int flows) {
  std::string out;
  client.run("iperf3 -J -t 4 -P " + std::to_string(flows) + " -c " + server, &out);
  // The receiver's sum: "sum_received": { ... "bits_per_second": N
  std::smatch match;
  static const std::regex received(R"re("sum_received"[^}]*"bits_per_second":\s*([0-9.eE+]+))re");
  if (!std::regex_search(out, match, received)) return 0;
  return std::stod(match[1]) / 1e9;
}

long rss_kib() {
  long kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    }
    std::fclose(f);
  }
  return kib;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  if (auto reason = qc::testing::netns_unavailable_reason()) {
    std::cerr << "skipped: " << *reason << "\n";
    return 0;
  }
  // Kernel baseline: two namespaces joined by a veth pair.
  NetNamespace left, right;
  qc::testing::run_command("ip link add qvb" + left.name().substr(left.name().size() - 6) + " type veth peer name qvc" +
                           left.name().substr(left.name().size() - 6));
  const std::string a = "qvb" + left.name().substr(left.name().size() - 6);
  const std::string b = "qvc" + left.name().substr(left.name().size() - 6);
  qc::testing::run_command("ip link set " + a + " netns " + left.name());
  qc::testing::run_command("ip link set " + b + " netns " + right.name());
  left.run("ip addr add 10.78.0.1/24 dev " + a + " && ip link set " + a + " up");
  right.run("ip addr add 10.78.0.2/24 dev " + b + " && ip link set " + b + " up");
  right.run("iperf3 -s -D -B 10.78.0.2");
  qc::tun::testing::eventually([&] { return right.run("ss -ltn | grep -q ':5201 '") == 0; });
  const double kernel1 = iperf_gbits(left, "10.78.0.2", 1);
  const double kernel8 = iperf_gbits(left, "10.78.0.2", 8);
  right.run("pkill -f 'iperf3 -s -D -B 10.78.0.2'");

  DataPlaneHarness h({});
  h.server().run("iperf3 -s -D -B 10.77.0.1");
  qc::tun::testing::eventually([&] { return h.server().run("ss -ltn | grep -q ':5201 '") == 0; });
  const double tun1 = iperf_gbits(h.client(), "10.77.0.1", 1);
  const double tun8 = iperf_gbits(h.client(), "10.77.0.1", 8);

  // Memory of idle sessions: 32 connections that say nothing.
  h.server().run("(socat TCP-LISTEN:7100,bind=10.77.0.1,fork,reuseaddr EXEC:'sleep 20' &) >/dev/null 2>&1");
  qc::tun::testing::eventually([&] { return h.server().run("ss -ltn | grep -q ':7100 '") == 0; });
  const long before = rss_kib();
  h.client().run("for i in $(seq 32); do (sleep 15 | nc 10.77.0.1 7100 >/dev/null 2>&1 &); done");
  qc::tun::testing::eventually([&] { return h.protector().calls.load() >= 32 + 2 + 16; }, std::chrono::seconds(5));
  const long after = rss_kib();
  h.client().run("pkill -f 'nc 10.77.0.1 7100'; true");
  h.server().run("pkill -f 'iperf3 -s -D -B 10.77.0.1'; pkill -f 'TCP-LISTEN:7100'; true");

  std::printf("flows  kernel Gbit/s  data plane Gbit/s  ratio\n");
  std::printf("1      %12.2f  %17.2f  %5.2f\n", kernel1, tun1, kernel1 > 0 ? tun1 / kernel1 : 0);
  std::printf("8      %12.2f  %17.2f  %5.2f\n", kernel8, tun8, kernel8 > 0 ? tun8 / kernel8 : 0);
  std::printf("peak RSS: %ld KiB\n", peak_rss_kib());
  std::printf("memory per idle TCP session: %.1f KiB\n", (after - before) / 32.0);
  return 0;
}
