// Prints the engine road's figures: the time from a start call to ready with
// two pools of three candidates each (REALITY and Hysteria 2 test servers on
// loopback), and the throughput of one proxied TCP flow from the namespace
// through TUN -> engine -> REALITY test server -> host sink (iperf3), next to
// the kernel's own over a veth pair between the same two namespaces, and the
// memory one idle proxied TCP session holds (a REALITY connection each),
// measured in a fresh run of this program (--idle-sessions) so that no freed
// heap of the transfers flatters it. Needs root, /dev/net/tun, iperf3, socat, nc.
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

namespace {

using qc::road::RoadWorld;
using json = nlohmann::json;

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

long resident_kib() {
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

// KiB one idle proxied session adds: clients in the namespace connect through
// the REALITY pool to a host listener and say nothing, in an engine that has
// carried nothing else. 0 when the sessions did not all open.
double idle_session_kib() {
  constexpr int kSessions = 48;
  constexpr int kPort = 7100;
  RoadWorld world;
  world.add_reality("r1");
  const json pools = {{{"tag", "main"}, {"candidateIds", {"r1"}}, {"default", true}}};
  qc::testing::run_command("(exec socat TCP-LISTEN:" + std::to_string(kPort) +
                           ",bind=127.0.0.1,fork,reuseaddr EXEC:'sleep 60') </dev/null >/dev/null 2>&1 &");
  std::string code;
  const auto handle = start(world, {"r1"}, pools, world.take_tun_fd(), &code);
  if (handle == 0) return 0;
  const std::string address = world.resolve("sink.test");
  double kib = 0;
  const int opened = world.protection().calls.load();
  const long before = resident_kib();
  world.client().run("for i in $(seq " + std::to_string(kSessions) + "); do nc -d " + address + " " +
                     std::to_string(kPort) + " </dev/null >/dev/null 2>&1 & done");
  if (qc::road::eventually([&] { return world.protection().calls.load() >= opened + kSessions; })) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last handshakes finish
    kib = double(resident_kib() - before) / kSessions;
  }
  qc_runtime_stop(handle);
  qc::testing::run_command("pkill -f 'socat TCP-LISTEN:" + std::to_string(kPort) + ",bind=127.0.0.1'");
  return kib;
}

double idle_session_kib_in_fresh_process() {
  double kib = 0;
  char self[4096] = {0};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 0;
  if (FILE* child = ::popen(("exec '" + std::string(self) + "' --idle-sessions").c_str(), "r")) {
    if (std::fscanf(child, "%lf", &kib) != 1) kib = 0;
    ::pclose(child);
  }
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto reason = qc::testing::netns_unavailable_reason()) {
    std::cerr << "skipped: " << *reason << "\n";
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--idle-sessions") {
    std::printf("%.1f\n", idle_session_kib());
    return 0;
  }
  const double idle_kib = idle_session_kib_in_fresh_process();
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
  std::printf("memory per idle REALITY-proxied TCP session (48 sessions, fresh process): %.1f KiB\n", idle_kib);
  qc::testing::run_command("for f in " + pid_dir + "/*.pid; do kill $(cat $f); done; rm -rf " + pid_dir);
  qc::testing::run_command("ip link del " + veth_host);
  return 0;
}
