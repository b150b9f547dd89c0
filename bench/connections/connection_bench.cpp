// Short connections through four paths, side by side in one run: the kernel's
// veth path between two namespaces, the engine alone on a TUN device (in this
// process), the product (a kernel client -> the daemon's TUN device -> the
// real daemon process with the engine inside it -> a direct socket -> a server
// in the upstream namespace) and OpenVPN 2.6 over UDP with AES-256-GCM. For
// each: new connections a second (one client, one connection after the
// other: connect, a one-byte request and its answer, close), request/response
// a second on one connection with its median and 99th-percentile latency, and
// one flow's throughput each way; the paths take turns round by round, and
// the medians of the rounds are compared. See README.md.
//
// Needs root, /dev/net/tun, iperf3, openvpn, openssl, setpriv and uid 1000.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataplane_harness.h"
#include "openvpn_pair.h"
#include "probes.h"
#include "product_path/product_path.h"
#include "support/echo_server.h"
#include "support/machine_facts.h"
#include "support/iperf_run.h"
#include "support/thread_samples.h"

namespace {

using namespace std::chrono_literals;
using qc::testing::allowed_cores;
using qc::testing::load_average;
using qc::testing::NetNamespace;
using qv::bench::ProbeResult;

// The echo server listens on kPorts ports from kFirstPort (7100 to 7107). The connection probe
// spreads its connections over them; request/response uses only the first.
constexpr int kFirstPort = 7100;
constexpr int kPorts = 8;

// Unset, zero, negative or non-numeric values all fall back; for example, "abc" parses to 0 and
// gives `fallback`.
int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// One path: where its client and server stand, and whose threads carry it.
struct Path {
  std::string name;
  // The namespaces are not owned; they belong to objects in run() that outlive every Path.
  NetNamespace* client = nullptr;
  NetNamespace* server = nullptr;
  std::string address;            // the server's address as the client reaches it
  std::vector<pid_t> processes;   // whose CPU is counted (0: this process; none for the kernel)
  std::string thread_prefix;      // only these threads of this process (the engine's loop)
};

using ThreadCpu = std::map<std::string, double>;  // by thread name (and process, when several)

// What one round measured on one path.
struct Round {
  ProbeResult connections, exchanges;
  ThreadCpu connection_cpu_us;  // CPU of the path's threads per new connection
  ThreadCpu exchange_cpu_us;    // per request/response
  double up_gbits = 0, down_gbits = 0;
};

// Sums cumulative CPU seconds by thread name, so callers take differences. Threads of one process
// that share a name add up. With several processes, " (1)", " (2)" keep OpenVPN client and server
// threads apart. The kernel path has no processes and yields an empty map.
ThreadCpu cpu_seconds(const Path& path) {
  ThreadCpu cpu;
  for (std::size_t p = 0; p < path.processes.size(); ++p) {
    const pid_t pid = path.processes[p];
    for (const auto& [tid, sample] : qc::testing::thread_samples(pid)) {
      if (pid == 0 && sample.name.rfind(path.thread_prefix, 0) != 0) continue;
      const std::string name =
          path.processes.size() > 1 ? sample.name + " (" + std::to_string(p + 1) + ")" : sample.name;
      cpu[name] += sample.cpu_seconds;
    }
  }
  return cpu;
}

// CPU microseconds per transaction, by thread, between two samples.
ThreadCpu per_transaction(const ThreadCpu& before, const ThreadCpu& after, std::uint64_t transactions) {
  ThreadCpu out;
  // Zero transactions gives an empty map instead of a division by zero.
  if (transactions == 0) return out;
  for (const auto& [name, seconds] : after) {
    const auto was = before.find(name);
    // A thread that appeared between the samples counts from zero; one that vanished is dropped.
    // Example: 0.5 s before, 0.8 s after, 10000 transactions gives 30 µs.
    out[name] = (seconds - (was == before.end() ? 0 : was->second)) * 1e6 / double(transactions);
  }
  return out;
}

double total(const ThreadCpu& cpu) {
  double sum = 0;
  for (const auto& [name, value] : cpu) sum += value;
  return sum;
}

// Works on a copy. An even count averages the middle two, so {1,3,4,9} gives 3.5. An empty list
// gives 0, which is what rounds without throughput leave behind.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Which measures run (QV_ONLY: "connections", "exchanges" or "throughput"; all when unset).
bool wanted(const char* measure) {
  // Exact match only, so any other QV_ONLY value runs none of the measures.
  const char* only = std::getenv("QV_ONLY");
  return !only || std::string(only) == measure;
}

// A fresh echo server lives for the length of one round. CPU is sampled right around each probe,
// so time spent on server setup and iperf is not charged to it.
Round measure(const Path& path, double seconds, bool throughput, int throughput_seconds) {
  Round round;
  qc::testing::EchoServer server(*path.server, path.address, kFirstPort, kPorts);
  if (wanted("connections")) {
    const ThreadCpu before = cpu_seconds(path);
    round.connections = qv::bench::connection_rate(*path.client, path.address, kFirstPort, kPorts, seconds);
    round.connection_cpu_us = per_transaction(before, cpu_seconds(path), round.connections.transactions);
  }
  if (wanted("exchanges")) {
    const ThreadCpu before = cpu_seconds(path);
    round.exchanges = qv::bench::request_response(*path.client, path.address, kFirstPort, seconds);
    round.exchange_cpu_us = per_transaction(before, cpu_seconds(path), round.exchanges.transactions);
  }
  if (throughput && wanted("throughput")) {
    // iperf_run with a single flow, once without and once with its reverse flag, which gives one
    // figure for each direction.
    round.up_gbits = qc::testing::iperf_run(*path.client, *path.server, path.address, 1, false, throughput_seconds).gbits;
    round.down_gbits = qc::testing::iperf_run(*path.client, *path.server, path.address, 1, true, throughput_seconds).gbits;
  }
  return round;
}

// Medians over the rounds, except failures, which are summed over all rounds.
struct Summary {
  double connections = 0, connection_cpu_us = 0, connection_p50 = 0, connection_p99 = 0;
  double exchanges = 0, exchange_cpu_us = 0, exchange_p50 = 0, exchange_p99 = 0;
  double up = 0, down = 0;
  std::uint64_t failures = 0;
  ThreadCpu connection_threads, exchange_threads;  // medians by thread
};

// The median of each thread's figure over the rounds.
ThreadCpu median_by_thread(const std::vector<ThreadCpu>& rounds) {
  std::map<std::string, std::vector<double>> values;
  for (const auto& round : rounds)
    for (const auto& [name, value] : round) values[name].push_back(value);
  ThreadCpu out;
  for (auto& [name, list] : values) out[name] = median(list);
  return out;
}

Summary summarise(const std::vector<Round>& rounds) {
  std::vector<double> c, ccpu, c50, c99, e, ecpu, e50, e99, up, down;
  std::vector<ThreadCpu> cthreads, ethreads;
  Summary s;
  for (const auto& r : rounds) {
    c.push_back(r.connections.rate());
    ccpu.push_back(total(r.connection_cpu_us));
    cthreads.push_back(r.connection_cpu_us);
    ethreads.push_back(r.exchange_cpu_us);
    c50.push_back(r.connections.percentile(0.5));
    c99.push_back(r.connections.percentile(0.99));
    e.push_back(r.exchanges.rate());
    ecpu.push_back(total(r.exchange_cpu_us));
    e50.push_back(r.exchanges.percentile(0.5));
    e99.push_back(r.exchanges.percentile(0.99));
    // Rounds that did not measure throughput report 0 and are left out, so they do not pull the
    // median down.
    if (r.up_gbits > 0) up.push_back(r.up_gbits);
    if (r.down_gbits > 0) down.push_back(r.down_gbits);
    s.failures += r.connections.failures + r.exchanges.failures;
  }
  s.connections = median(c);
  s.connection_cpu_us = median(ccpu);
  s.connection_p50 = median(c50);
  s.connection_p99 = median(c99);
  s.exchanges = median(e);
  s.exchange_cpu_us = median(ecpu);
  s.exchange_p50 = median(e50);
  s.exchange_p99 = median(e99);
  s.up = median(up);
  s.down = median(down);
  s.connection_threads = median_by_thread(cthreads);
  s.exchange_threads = median_by_thread(ethreads);
  return s;
}

// A missing or zero divisor prints as 0.00 instead of inf or nan.
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void print_threads(const std::vector<Path>& paths, const std::vector<Summary>& s) {
  std::printf("\nCPU microseconds by thread (medians): per new connection, per request/response\n");
  for (std::size_t p = 0; p < paths.size(); ++p) {
    if (s[p].connection_threads.empty() && s[p].exchange_threads.empty()) continue;
    std::printf("  %s\n", paths[p].name.c_str());
    // Union of the thread names from both maps; insert keeps existing entries, and only the names
    // are used.
    ThreadCpu names = s[p].connection_threads;
    names.insert(s[p].exchange_threads.begin(), s[p].exchange_threads.end());
    for (const auto& [name, ignored] : names) {
      const auto c = s[p].connection_threads.find(name), e = s[p].exchange_threads.find(name);
      const double cv = c == s[p].connection_threads.end() ? 0 : c->second;
      const double ev = e == s[p].exchange_threads.end() ? 0 : e->second;
      // Threads below 0.5 µs in both columns are left out as noise.
      if (cv < 0.5 && ev < 0.5) continue;
      std::printf("    %-24s %8.1f %8.1f\n", name.c_str(), cv, ev);
    }
  }
}

void print_rounds(const std::vector<Path>& paths, const std::vector<std::vector<Round>>& rounds) {
  std::printf("\nevery round (connections/s; request/response/s; 1 flow up, down Gbit/s):\n");
  for (std::size_t p = 0; p < paths.size(); ++p) {
    std::printf("  %-28s", paths[p].name.c_str());
    for (const auto& r : rounds[p]) {
      std::printf(" | %6.0f %7.0f", r.connections.rate(), r.exchanges.rate());
      // Throughput figures appear only for rounds that measured them.
      if (r.up_gbits > 0 || r.down_gbits > 0) std::printf(" %.2f %.2f", r.up_gbits, r.down_gbits);
    }
    std::printf("\n");
  }
}

void print_summary(const std::vector<Path>& paths, const std::vector<Summary>& s, int rounds, double seconds) {
  std::printf("\nmedians of %d rounds, %.1f s a measure. Connections: new connections a second (connect, 1-byte\n"
              "request and answer, close), their median and 99th-percentile time, the path's CPU per connection;\n"
              "request/response: one connection, 1 byte each way, a second, latency, CPU per exchange.\n\n",
              rounds, seconds);
  std::printf("%-28s | %9s %8s %8s %8s | %9s %8s %8s %8s | %7s %7s | %s\n", "path", "conn/s", "p50 us", "p99 us",
              "CPU us", "rr/s", "p50 us", "p99 us", "CPU us", "up", "down", "failures");
  for (std::size_t p = 0; p < paths.size(); ++p) {
    const auto& x = s[p];
    std::printf("%-28s | %9.0f %8.0f %8.0f %8.1f | %9.0f %8.1f %8.1f %8.1f | %7.2f %7.2f | %llu\n",
                paths[p].name.c_str(), x.connections, x.connection_p50, x.connection_p99, x.connection_cpu_us,
                x.exchanges, x.exchange_p50, x.exchange_p99, x.exchange_cpu_us, x.up, x.down,
                static_cast<unsigned long long>(x.failures));
  }
}

int run() {
  // Skipping returns 0, so the bench does not count as failed where it cannot run.
  if (::geteuid() != 0) {
    std::cerr << "skipped: needs root\n";
    return 0;
  }
  if (auto reason = qc::testing::netns_unavailable_reason()) {
    std::cerr << "skipped: " << *reason << "\n";
    return 0;
  }
  const int rounds = env_int("QV_ROUNDS", 5);
  const double seconds = env_int("QV_MEASURE_MS", 2000) / 1000.0;
  const int throughput_seconds = env_int("QV_THROUGHPUT_SECONDS", 3);
  const char* skip = std::getenv("QV_SKIP");  // path names to leave out: engine, product, openvpn
  // Substring match, so QV_SKIP="engine,openvpn" leaves out both paths. The "before" path is not
  // controlled by this; it depends only on QV_HELPER_BEFORE.
  auto skipped = [&](const std::string& what) { return skip && std::string(skip).find(what) != std::string::npos; };
  std::printf("connection bench: %u cores, this run on cores %s, load average %s\n",
              std::thread::hardware_concurrency(), allowed_cores().c_str(), load_average().c_str());
  std::fflush(stdout);

  // The kernel's own path: two namespaces over a veth pair.
  NetNamespace left, right;
  {
    const std::string suffix = left.name().substr(6);
    // Interface names are cut to 15 characters, the kernel's limit, and are taken from the
    // namespace's name so that concurrent runs do not collide.
    const std::string a = ("qvca" + suffix).substr(0, 15), b = ("qvcb" + suffix).substr(0, 15);
    qc::testing::run_command("ip link add " + a + " netns " + left.name() + " type veth peer name " + b + " netns " +
                             right.name());
    left.run("ip addr add 10.79.0.1/24 dev " + a + " && ip link set " + a + " up");
    right.run("ip addr add 10.79.0.2/24 dev " + b + " && ip link set " + b + " up");
  }
  std::vector<Path> paths;
  // The kernel path is always added first and never skipped, so find("kernel") below always
  // succeeds. It has no processes, so no CPU is counted for it.
  paths.push_back({"kernel veth", &left, &right, "10.79.0.2", {}, ""});

  std::unique_ptr<qc::tun::testing::DataPlaneHarness> engine;
  if (!skipped("engine")) {
    engine = std::make_unique<qc::tun::testing::DataPlaneHarness>(qc::tun::testing::DataPlaneHarness::Options{});
    // The engine runs in this process: pid 0, with only threads whose names start with "tun-e2e"
    // counted.
    paths.push_back({"engine alone on the device", &engine->client(), &engine->server(),
                     qc::tun::testing::kServerAddress, {0}, "tun-e2e"});
  }

  std::unique_ptr<qv::bench::ProductPath> product;
  if (!skipped("product")) {
    product = std::make_unique<qv::bench::ProductPath>(QV_HELPER_EXECUTABLE, QV_PROBE_CLIENT);
    // A daemon that fails to connect ends the whole run with exit code 1.
    if (!product->connect(product->world().configuration())) return 1;
    paths.push_back({"product path, direct", &product->world().client(), &product->world().upstream(),
                     qv::bench::kDirectServer, {product->daemon_pid()}, ""});
  }

  // Another build of the daemon beside it (QV_HELPER_BEFORE: its executable),
  // for a side-by-side comparison in one run.
  std::unique_ptr<qv::bench::ProductPath> before;
  if (const char* helper = std::getenv("QV_HELPER_BEFORE")) {
    before = std::make_unique<qv::bench::ProductPath>(helper, QV_PROBE_CLIENT);
    if (!before->connect(before->world().configuration())) return 1;
    paths.push_back({"product path, before", &before->world().client(), &before->world().upstream(),
                     qv::bench::kDirectServer, {before->daemon_pid()}, ""});
  }

  std::unique_ptr<qv::bench::OpenVpnPair> openvpn;
  if (!skipped("openvpn")) {
    openvpn = std::make_unique<qv::bench::OpenVpnPair>();
    paths.push_back({"OpenVPN 2.6, AES-256-GCM", &openvpn->client(), &openvpn->server(),
                     qv::bench::OpenVpnPair::kServerAddress, {openvpn->client_pid(), openvpn->server_pid()}, ""});
  }
  for (auto& path : paths) qv::bench::widen_client_ports(*path.client);

  // A first pass that nobody counts: caches, the daemon's first flows.
  for (auto& path : paths) (void)measure(path, 0.3, false, 0);

  std::vector<std::vector<Round>> results(paths.size());
  for (int round = 0; round < rounds; ++round) {
    // Only the first half of the rounds, rounded up, measure throughput: 5 rounds give rounds 1 to
    // 3, and 4 rounds give 1 and 2.
    const bool throughput = round < (rounds + 1) / 2;
    // Paths take turns within each round, so slow drift on the machine affects all of them alike.
    for (std::size_t p = 0; p < paths.size(); ++p) {
      std::printf("round %d: %s\n", round + 1, paths[p].name.c_str());
      std::fflush(stdout);
      results[p].push_back(measure(paths[p], seconds, throughput, throughput_seconds));
    }
  }
  std::vector<Summary> summaries;
  for (const auto& r : results) summaries.push_back(summarise(r));
  print_rounds(paths, results);
  print_summary(paths, summaries, rounds, seconds);
  print_threads(paths, summaries);

  // Returns the first path whose name starts with the prefix, or null.
  auto find = [&](const std::string& prefix) -> const Summary* {
    for (std::size_t p = 0; p < paths.size(); ++p)
      if (paths[p].name.rfind(prefix, 0) == 0) return &summaries[p];
    return nullptr;
  };
  const Summary* kernel = find("kernel");
  const Summary* ours = find("product path, direct");
  const Summary* vpn = find("OpenVPN");
  // When the product path was skipped, the engine alone stands in; with both skipped, only the
  // tables are printed.
  if (!ours) ours = find("engine");
  if (!ours) return 0;
  std::printf("\nratios (%s):\n", product ? "the product path" : "the engine alone");
  // The one-flow ratio compares the sum of up and down throughput.
  std::printf("  ours / kernel:     connections %.2f (aim 0.37), request/response %.2f (aim 0.42), 1 flow %.2f\n",
              ratio(ours->connections, kernel->connections), ratio(ours->exchanges, kernel->exchanges),
              ratio(ours->up + ours->down, kernel->up + kernel->down));
  if (vpn) {
    std::printf("  ours / OpenVPN:    connections %.2f (aim 1), request/response %.2f (aim 1), 1 flow %.2f\n",
                ratio(ours->connections, vpn->connections), ratio(ours->exchanges, vpn->exchanges),
                ratio(ours->up + ours->down, vpn->up + vpn->down));
    std::printf("  OpenVPN / kernel:  connections %.2f, request/response %.2f\n",
                ratio(vpn->connections, kernel->connections), ratio(vpn->exchanges, kernel->exchanges));
  }
  // Present only when QV_HELPER_BEFORE named another daemon build.
  if (const Summary* old = find("product path, before")) {
    std::printf("  ours / before:     connections %.2f, request/response %.2f, 1 flow %.2f\n",
                ratio(ours->connections, old->connections), ratio(ours->exchanges, old->exchanges),
                ratio(ours->up + ours->down, old->up + old->down));
  }
  std::printf("\nload average at the end: %s\n", load_average().c_str());
  return 0;
}

}  // namespace

// Any std::exception escaping run() is printed with the bench's prefix and turns into exit code 1.
int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::cerr << "connection bench: " << e.what() << "\n";
    return 1;
  }
}
