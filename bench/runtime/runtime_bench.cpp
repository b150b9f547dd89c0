// Prints the engine road's figures: the time from a start call to ready with
// two pools of three candidates each (REALITY and Hysteria 2 test servers on
// loopback), and the throughput of one proxied TCP flow from the namespace
// through TUN -> engine -> REALITY test server -> host sink (iperf3), next to
// the kernel's own over a veth pair between the same two namespaces, and the
// memory one proxied TCP session holds (a REALITY connection each) idle, while
// it moves data and after it ended, measured in a fresh run of this program
// (--session-memory) so that no freed heap of the transfers flatters it. Needs root, /dev/net/tun, iperf3, socat, nc.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorcore.h"
#include "road/road_fixture.h"
#include "support/process_memory.h"
#include "support/session_memory.h"

namespace {

using qc::road::RoadWorld;
using json = nlohmann::json;
using qc::testing::PeakResident;
using qc::testing::resident_kib;
using qc::testing::SessionMemory;

double iperf_gbits(qc::testing::NetNamespace& client, const std::string& address, int port) {
  std::string out;
  client.run("iperf3 -J -t 4 -c " + address + " -p " + std::to_string(port), &out);
  const auto doc = json::parse(out, nullptr, false);
  if (!doc.is_object() || !doc.contains("end")) return 0;
  return doc["end"]["sum_received"].value("bits_per_second", 0.0) / 1e9;
}

std::uint64_t start(RoadWorld& world, const std::vector<std::string>& ids, const json& pools, int fd,
                    std::string* code) {
  char* error = nullptr;
  const auto handle = qc_runtime_start_connection_fd(
      world.profile(ids).c_str(), RoadWorld::smart_pool(pools).c_str(), RoadWorld::options().c_str(), fd,
      &qc::road::Protection::callback, &world.protection(), &error);
  *code = qc::road::error_code(error);
  return handle;
}

// Whether `counts` (one byte count per line) holds `sessions` counts of `bytes`.
bool all_echoed(const std::string& counts, int sessions, long bytes) {
  int whole = 0;
  std::size_t at = 0;
  while (at < counts.size()) {
    const std::size_t end = counts.find('\n', at);
    if (std::atol(counts.substr(at, end - at).c_str()) == bytes) ++whole;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (whole != sessions) std::fprintf(stderr, "only %d of %d sessions came back whole\n", whole, sessions);
  return whole == sessions;
}

// KiB per proxied session (a REALITY connection each), in an engine that has
// carried nothing else: clients in the namespace connect through the REALITY
// pool to a host listener and say nothing; then clients that each send 2 MB to
// an echo server, read it back and end. Zeros when the sessions did not all open.
SessionMemory session_memory() {
  constexpr int kSessions = 48;
  SessionMemory memory;
  RoadWorld world;
  world.add_reality("r1");
  const json pools = {{{"tag", "main"}, {"candidateIds", {"r1"}}, {"default", true}}};
  // Process ids are kept to end exactly these processes: killing by name would reach other programs'.
  const std::string pids = "/tmp/qv-runtime-bench-" + std::to_string(::getpid());
  qc::testing::run_command("socat TCP-LISTEN:7100,bind=127.0.0.1,fork,reuseaddr EXEC:'sleep 60' </dev/null >/dev/null "
                           "2>&1 & echo $! >>" + pids + ".servers");
  qc::testing::run_command("socat TCP-LISTEN:7101,bind=127.0.0.1,fork,reuseaddr EXEC:cat </dev/null >/dev/null 2>&1 & "
                           "echo $! >>" + pids + ".servers");
  std::string code;
  const auto handle = start(world, {"r1"}, pools, world.take_tun_fd(), &code);
  if (handle == 0) return memory;
  const std::string address = world.resolve("sink.test");
  const std::string sessions = std::to_string(kSessions);
  int opened = world.protection().calls.load();
  const long before = resident_kib();
  world.client().run("for i in $(seq " + sessions + "); do nc -d " + address + " 7100 </dev/null >/dev/null 2>&1 & echo $! >>" +
                     pids + ".clients; done");
  if (qc::road::eventually([&] { return world.protection().calls.load() >= opened + kSessions; })) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last handshakes finish
    memory.idle_kib = double(resident_kib() - before) / kSessions;
    qc::testing::run_command("kill $(cat " + pids + ".clients)");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the quiet sessions close

    opened = world.protection().calls.load();
    const long base = resident_kib();
    PeakResident resident;
    std::string echoed;
    world.client().run("for i in $(seq " + sessions + "); do (head -c 2000000 /dev/zero | nc -N " + address +
                           " 7101 | wc -c) & done; wait",
                       &echoed);
    const long peak = resident.stop();
    // The ended sessions close and the engine looks at its freed heap (every 10 s).
    std::this_thread::sleep_for(std::chrono::seconds(11));
    if (world.protection().calls.load() >= opened + kSessions && all_echoed(echoed, kSessions, 2000000)) {
      memory.carrying_kib = double(peak - base) / kSessions;
      memory.ended_kib = double(resident_kib() - base) / kSessions;
    }
  }
  qc_runtime_stop(handle);
  qc::testing::run_command("kill $(cat " + pids + ".servers " + pids + ".clients 2>/dev/null) 2>/dev/null; rm -f " + pids +
                           ".servers " + pids + ".clients");
  return memory;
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
  RoadWorld world;
  const std::vector<std::string> ids = {"r1", "r2", "r3", "h1", "h2", "h3"};
  for (const char* id : {"r1", "r2", "r3"}) world.add_reality(id);
  for (const char* id : {"h1", "h2", "h3"}) world.add_hysteria(id);
  const json pools = {
      {{"tag", "main"}, {"candidateIds", {"r1", "r2", "r3"}}, {"default", true}},
      {{"tag", "pool-b"}, {"candidateIds", {"h1", "h2", "h3"}}, {"ruleSets", {"pool-b-set"}}}};

  // Start to ready, on a datagram socket pair each time.
  std::vector<double> ms;
  for (int i = 0; i < 7; ++i) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
    std::string code;
    const auto begun = std::chrono::steady_clock::now();
    const auto handle = start(world, ids, pools, fds[0], &code);
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
    ::close(fds[1]);
    if (handle == 0) {
      std::cout << "start failed: " << code << "\n";
      return 1;
    }
    qc_runtime_stop(handle);
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("start to ready, 2 pools x 3 candidates: min %.1f ms, median %.1f ms, max %.1f ms (%zu starts)\n",
              ms.front(), ms[ms.size() / 2], ms.back(), ms.size());

  // Throughput: iperf3 servers on the host side, one behind the proxy, one on a veth.
  const std::string pid_dir = "/tmp/qv-road-bench-" + std::to_string(::getpid());
  qc::testing::run_command("mkdir -p " + pid_dir);
  qc::testing::run_command("iperf3 -s -D -B 127.0.0.1 -p 5201 --pidfile " + pid_dir + "/proxied.pid");
  const std::string veth_host = "qvrh" + std::to_string(::getpid() % 100000);
  const std::string veth_client = "qvrc" + std::to_string(::getpid() % 100000);
  qc::testing::run_command("ip link add " + veth_host + " type veth peer name " + veth_client + " netns " +
                           world.client().name());
  qc::testing::run_command("ip addr add 10.98.0.1/30 dev " + veth_host + " && ip link set " + veth_host + " up");
  world.client().run("ip addr add 10.98.0.2/30 dev " + veth_client + " && ip link set " + veth_client + " up");
  qc::testing::run_command("iperf3 -s -D -B 10.98.0.1 -p 5202 --pidfile " + pid_dir + "/kernel.pid");
  ::usleep(300000);

  std::string code;
  const auto handle = start(world, ids, pools, world.take_tun_fd(), &code);
  if (handle == 0) {
    std::cout << "start failed: " << code << "\n";
  } else {
    const std::string address = world.resolve("sink.test");
    const double proxied = iperf_gbits(world.client(), address, 5201);
    const double kernel = iperf_gbits(world.client(), "10.98.0.1", 5202);
    std::printf("one TCP flow, namespace -> TUN -> engine -> REALITY test server -> host sink: %.3f Gbit/s\n",
                proxied);
    std::printf("kernel baseline, namespace -> veth -> host namespace:                    %.3f Gbit/s\n", kernel);
    if (kernel > 0) std::printf("ratio: %.1f%%\n", 100.0 * proxied / kernel);
    qc_runtime_stop(handle);
  }
  std::printf("memory per REALITY-proxied TCP session (48 sessions, fresh process): idle %.1f KiB, moving 2 MB each "
              "way %.1f KiB, kept after it ended %.1f KiB\n",
              memory.idle_kib, memory.carrying_kib, memory.ended_kib);
  qc::testing::run_command("for f in " + pid_dir + "/*.pid; do kill $(cat $f); done; rm -rf " + pid_dir);
  qc::testing::run_command("ip link del " + veth_host);
  return 0;
}
