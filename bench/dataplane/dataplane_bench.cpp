// Prints the data plane's TCP throughput (iperf3, 1 and 8 flows) next to the
// kernel's over a veth pair in the same run, alone on the device, through a
// stand-in bridge and through the daemon's own tunnel flow and bridge (with
// the device's segmentation offload and without it, side by side), with
// the wake-ups and CPU (per gigabyte) of each thread, the peak RSS and the
// memory of one TCP session: idle, while it moves data, and what it leaves
// behind once ended. One flow also runs from the server to the client
// ("down"), where the engine's segments are what crosses the device. Needs root, /dev/net/tun, iperf3, socat and nc.
// Sessions are measured in a fresh process (the program runs itself with
// --session-memory): after the transfers, new sessions would reuse heap the
// transfers freed and look cheaper than they are.
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "dataplane_harness.h"
#include "helper/platform/linux/socket_pair_bridge.h"
#include "helper/platform/linux/tun_flow.h"
#include "pair_bridge.h"
#include "support/process_memory.h"
#include "support/session_memory.h"
#include "support/thread_samples.h"

namespace {

using qc::testing::NetNamespace;
using qc::testing::run_command;
using qc::testing::PeakResident;
using qc::testing::SessionMemory;
using qc::testing::status_kib;
using qc::tun::testing::DataPlaneHarness;
using qc::tun::testing::eventually;

constexpr int kIdleSessions = 48;

// Starts `command` in `ns` in the background. Its output goes nowhere, so the
// call returns at once (a child holding the pipe would block it).
void background(const NetNamespace& ns, const std::string& command) {
  ns.run("(" + command + ") </dev/null >/dev/null 2>&1 &");
}

bool listening(const NetNamespace& ns, int port) {
  return eventually([&] { return ns.run("ss -ltn | grep -q ':" + std::to_string(port) + " '") == 0; });
}

constexpr double kIperfSeconds = 4;

// What this process's threads (the engine's loop, a bridge's threads) did
// during the last iperf3 run, printed after the figures.
std::vector<std::string> thread_reports;

// One iperf3 run of 4 s with `flows` parallel flows against a one-off server
// in `server`; the receiver's rate in Gbit/s (0 when the run failed). When
// `label` is given, the threads of this process are sampled over the run and
// reported under it: wake-ups a second and CPU, in all and per gigabyte moved.
// With `download`, the server sends and the client receives (iperf3 -R).
double iperf_gbits(const NetNamespace& client, const NetNamespace& server, const std::string& address, int flows,
                   const std::string& label = {}, bool download = false) {
  background(server, "exec iperf3 -s -1 -B " + address);
  if (!listening(server, 5201)) return 0;
  std::string out;
  const auto before = qc::testing::thread_samples();
  const auto begun = std::chrono::steady_clock::now();
  client.run("iperf3 -J -t " + std::to_string(int(kIperfSeconds)) + " -P " + std::to_string(flows) +
                 (download ? " -R" : "") + " -c " + address,
             &out);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  const auto use = qc::testing::thread_use(before, qc::testing::thread_samples(), seconds);
  eventually([&] { return server.run("ss -ltn | grep -q ':5201 '") != 0; });
  // The receiver's sum: "sum_received": { ... "bits_per_second": N
  std::smatch match;
  static const std::regex received(R"re("sum_received"[^}]*"bits_per_second":\s*([0-9.eE+]+))re");
  if (!std::regex_search(out, match, received)) return 0;
  const double gbits = std::stod(match[1]) / 1e9;
  if (!label.empty()) {
    double cpu = 0, wakeups = 0;
    for (const auto& thread : use) {
      cpu += thread.cpu_seconds;
      wakeups += thread.wakeups_per_second;
    }
    const double gigabytes = gbits * kIperfSeconds / 8;
    char line[256];
    std::snprintf(line, sizeof line, "%s, %d flow%s%s: %.2f Gbit/s, %.2f s CPU in this process (%.2f s per GB), %.0f wake-ups/s",
                  label.c_str(), flows, flows == 1 ? "" : "s", download ? " down" : "", gbits, cpu, gigabytes > 0 ? cpu / gigabytes : 0,
                  wakeups);
    std::string report = line;
    for (const auto& thread : use) {
      if (thread.cpu_seconds < 0.01) continue;
      std::snprintf(line, sizeof line, "\n  %-28s %10.0f wake-ups/s %8.2f s CPU (%.0f %% of a core)",
                    thread.name.c_str(), thread.wakeups_per_second, thread.cpu_seconds,
                    100 * thread.cpu_seconds / seconds);
      report += line;
    }
    thread_reports.push_back(report);
  }
  return gbits;
}

// The daemon's own tunnel flow and packet-flow bridge between the device and
// the engine, as in service: the flow opens its qvtun device in the client
// namespace (the one the harness's device lives in), the routes to the server
// move onto it, and the engine takes the bridge's end of the socket pair. The
// harness's own device is held open but carries nothing.
struct DaemonPath {
  using Offload = qv::helper::platform::linux_net::TunFlow::Offload;
  explicit DaemonPath(Offload offload) : offload(offload) {}
  Offload offload;
  std::unique_ptr<qv::helper::platform::linux_net::TunFlow> flow;
  std::unique_ptr<qv::helper::platform::linux_net::SocketPairBridge> bridge;
  int idle_device = -1;

  ~DaemonPath() {
    if (bridge) bridge->close();
    if (flow) flow->close();
    if (idle_device >= 0) ::close(idle_device);
  }

  // The engine's descriptor; -1 when the path could not be built.
  int open(int device_fd) {
    idle_device = device_fd;
    const int netns = ::ioctl(device_fd, TUNGETDEVNETNS);
    if (netns < 0) return -1;
    std::thread([&] {
      if (::setns(netns, CLONE_NEWNET) != 0) return;
      int error = 0;
      flow = qv::helper::platform::linux_net::TunFlow::open(&error, offload);
      if (!flow) return;
      // Children of this thread run in its namespace.
      const std::string device = flow->name();
      if (run_command("ip link set " + device + " up && ip addr add 10.201.0.1/32 dev " + device +
                      " && ip route replace 10.77.0.0/24 dev " + device + " src 10.201.0.1") != 0) {
        flow.reset();
      }
    }).join();
    ::close(netns);
    if (!flow) return -1;
    bridge = std::make_unique<qv::helper::platform::linux_net::SocketPairBridge>(*flow);
    return bridge->open();
  }
};

struct Figures {
  double one = 0, eight = 0;
  double down = 0;  // one flow from the server to the client
};

Figures kernel_baseline() {
  NetNamespace left, right;
  const std::string suffix = left.name().substr(left.name().size() - 6);
  const std::string a = "qvb" + suffix, b = "qvc" + suffix;
  run_command("ip link add " + a + " type veth peer name " + b);
  run_command("ip link set " + a + " netns " + left.name());
  run_command("ip link set " + b + " netns " + right.name());
  left.run("ip addr add 10.78.0.1/24 dev " + a + " && ip link set " + a + " up");
  right.run("ip addr add 10.78.0.2/24 dev " + b + " && ip link set " + b + " up");
  return {iperf_gbits(left, right, "10.78.0.2", 1), iperf_gbits(left, right, "10.78.0.2", 8)};
}

// Memory of sessions, in KiB, through a data plane that has carried nothing
// else: clients that connect and say nothing to a server that says nothing;
// then clients that each send 2 MB to an echo server, read it back and end.
SessionMemory session_memory() {
  SessionMemory memory;
  DataPlaneHarness h({});
  const std::string sessions = std::to_string(kIdleSessions);
  background(h.server(), "exec socat TCP-LISTEN:7100,bind=10.77.0.1,fork,reuseaddr EXEC:'sleep 60'");
  background(h.server(), "exec socat TCP-LISTEN:7101,bind=10.77.0.1,fork,reuseaddr EXEC:cat");
  if (!listening(h.server(), 7100) || !listening(h.server(), 7101)) return memory;
  int opened = h.protector().calls.load();
  const long before = status_kib("VmRSS");
  // Their process ids are kept: a namespace does not hide processes, so killing by name would reach
  // other programs' nc.
  const std::string pids = "/tmp/qv-dataplane-bench-" + std::to_string(getpid()) + ".pids";
  h.client().run("for i in $(seq " + sessions + "); do nc -d 10.77.0.1 7100 </dev/null >/dev/null 2>&1 & echo $! >>" +
                 pids + "; done");
  if (!eventually([&] { return h.protector().calls.load() >= opened + kIdleSessions; })) return memory;
  memory.idle_kib = double(status_kib("VmRSS") - before) / kIdleSessions;
  run_command("kill $(cat " + pids + "); rm -f " + pids);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the quiet sessions close

  opened = h.protector().calls.load();
  const long base = status_kib("VmRSS");
  PeakResident resident;
  h.client().run("for i in $(seq " + sessions + "); do (head -c 2000000 /dev/zero | nc -N 10.77.0.1 7101 >/dev/null 2>&1) & done; wait");
  const long peak = resident.stop();
  // The ended sessions close and the engine looks at its freed heap (every 10 s).
  std::this_thread::sleep_for(std::chrono::seconds(11));
  if (h.protector().calls.load() < opened + kIdleSessions) return memory;
  memory.carrying_kib = double(peak - base) / kIdleSessions;
  memory.ended_kib = double(status_kib("VmRSS") - base) / kIdleSessions;
  return memory;  // the namespaces go, and every process in them
}

}  // namespace

int main(int argc, char** argv) {
  if (auto reason = qc::testing::netns_unavailable_reason()) {
    std::cerr << "skipped: " << *reason << "\n";
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--session-memory") {
    qc::testing::print_session_memory(session_memory());
    return 0;
  }
  const SessionMemory memory = qc::testing::session_memory_in_fresh_process("--session-memory");
  const Figures kernel = kernel_baseline();

  Figures tun;
  {
    DataPlaneHarness h({});
    tun = {iperf_gbits(h.client(), h.server(), "10.77.0.1", 1, "engine alone on the device"),
           iperf_gbits(h.client(), h.server(), "10.77.0.1", 8, "engine alone on the device"),
           iperf_gbits(h.client(), h.server(), "10.77.0.1", 1, "engine alone on the device", true)};
  }  // the namespaces go, and every process in them
  // The product path: the daemon's tunnel flow and bridge in front of the
  // engine, with the device's offload and without it.
  auto through_daemon = [](DaemonPath::Offload offload) {
    DaemonPath path(offload);
    DataPlaneHarness::Options options;
    options.tunnel_fd = [&](int device_fd) { return path.open(device_fd); };
    DataPlaneHarness h(std::move(options));
    const std::string label = std::string("through the daemon's tunnel flow and bridge, offload ") +
                              (offload == DaemonPath::Offload::on ? "on" : "off");
    return Figures{iperf_gbits(h.client(), h.server(), "10.77.0.1", 1, label),
                   iperf_gbits(h.client(), h.server(), "10.77.0.1", 8, label),
                   iperf_gbits(h.client(), h.server(), "10.77.0.1", 1, label, true)};
  };
  const Figures plain = through_daemon(DaemonPath::Offload::off);
  const Figures daemon = through_daemon(DaemonPath::Offload::on);
  // As in service: the data plane reads a socket pair, a bridge the device.
  Figures paired;
  {
    std::unique_ptr<qc::bench::PairBridge> bridge;
    DataPlaneHarness::Options options;
    options.tunnel_fd = [&](int device_fd) {
      bridge = std::make_unique<qc::bench::PairBridge>(device_fd);
      return bridge->engine_end();
    };
    DataPlaneHarness h(std::move(options));
    paired = {iperf_gbits(h.client(), h.server(), "10.77.0.1", 1),
              iperf_gbits(h.client(), h.server(), "10.77.0.1", 8)};
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("TCP through TUN -> data plane -> direct socket, iperf3 4 s, MTU 1500\n");
  std::printf("flows  kernel Gbit/s  data plane Gbit/s  ratio\n");
  std::printf("1      %13.2f  %17.2f  %5.2f\n", kernel.one, tun.one, kernel.one > 0 ? tun.one / kernel.one : 0);
  std::printf("8      %13.2f  %17.2f  %5.2f\n", kernel.eight, tun.eight,
              kernel.eight > 0 ? tun.eight / kernel.eight : 0);
  std::printf("1 down %13s  %17.2f\n", "", tun.down);
  std::printf("through a socket-pair bridge (as in service):\n");
  std::printf("1      %13.2f  %17.2f  %5.2f\n", kernel.one, paired.one, kernel.one > 0 ? paired.one / kernel.one : 0);
  std::printf("8      %13.2f  %17.2f  %5.2f\n", kernel.eight, paired.eight,
              kernel.eight > 0 ? paired.eight / kernel.eight : 0);
  for (const auto& [name, figures] : {std::pair{"without the device's offload", plain},
                                      std::pair{"with the device's offload", daemon}}) {
    std::printf("through the daemon's own tunnel flow and bridge, %s:\n", name);
    std::printf("1      %13.2f  %17.2f  %5.2f  (%.2f of the engine alone)\n", kernel.one, figures.one,
                kernel.one > 0 ? figures.one / kernel.one : 0, tun.one > 0 ? figures.one / tun.one : 0);
    std::printf("8      %13.2f  %17.2f  %5.2f  (%.2f of the engine alone)\n", kernel.eight, figures.eight,
                kernel.eight > 0 ? figures.eight / kernel.eight : 0, tun.eight > 0 ? figures.eight / tun.eight : 0);
    std::printf("1 down %13s  %17.2f         (%.2f of the engine alone)\n", "", figures.down,
                tun.down > 0 ? figures.down / tun.down : 0);
  }
  std::printf("threads of this process during the transfers (iperf3 and the kernel's own work outside it):\n");
  for (const auto& report : thread_reports) std::printf("%s\n", report.c_str());
  std::printf("peak RSS: %ld KiB\n", usage.ru_maxrss);
  std::printf("memory per TCP session (%d sessions, fresh process): idle %.1f KiB, moving 2 MB each way %.1f KiB, "
              "kept after it ended %.1f KiB\n",
              kIdleSessions, memory.idle_kib, memory.carrying_kib, memory.ended_kib);
  return 0;
}
