// The product's data path in figures, in one run: TCP through the kernel's
// veth path between two namespaces, through the engine alone on a TUN device,
// and through the product (a kernel client in the client namespace -> the
// daemon's TUN device -> the real daemon process with the engine inside it ->
// a direct socket -> a server in the upstream namespace), optionally also
// through the REALITY test server (QV_PRODUCT_REALITY=1). One and eight flows,
// upload and download, with the CPU per gigabyte and wake-ups a second of each
// thread on the path and of both iperf3 ends; then the daemon with the engine
// connected and idle (QV_IDLE_SECONDS, default 60).
//
// Needs root, /dev/net/tun, iperf3, setpriv and uid 1000. Run it pinned the
// way the figures are compared (`taskset -c 2-7`).
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "dataplane_harness.h"
#include "product_path/product_path.h"
#include "support/machine_facts.h"
#include "support/iperf_run.h"
#include "support/thread_samples.h"

namespace {

using namespace std::chrono_literals;
using qc::testing::allowed_cores;
using qc::testing::IperfRun;
using qc::testing::load_average;
using qc::testing::NetNamespace;

using qv::bench::kDirectServer;
using qv::bench::ProductPath;

constexpr int kSeconds = 5;

// One transfer and what the path's threads did during it.
struct Transfer {
  IperfRun run;
  std::vector<qc::testing::ThreadUse> threads;  // of the process carrying the path (none for the kernel)
  double wall = 0;

  double path_cpu() const {
    double cpu = 0;
    for (const auto& thread : threads) cpu += thread.cpu_seconds;
    return cpu;
  }
  double wakeups() const {
    double total = 0;
    for (const auto& thread : threads) total += thread.wakeups_per_second;
    return total;
  }
};

// One row of the table: a path with its four transfers.
struct Row {
  std::string path;
  std::string process;  // whose threads are counted
  Transfer up1, down1, up8, down8;
};

// The server in `server` listens on `bind`, or on `address` when it is empty.
Transfer measure(const NetNamespace& client, const NetNamespace& server, const std::string& address,
                 const std::string& bind, int flows, bool download, pid_t path_process) {
  Transfer transfer;
  const auto before = path_process >= 0 ? qc::testing::thread_samples(path_process)
                                        : std::map<std::string, qc::testing::ThreadSample>{};
  const auto begun = std::chrono::steady_clock::now();
  transfer.run = qc::testing::iperf_run(client, server, address, flows, download, kSeconds, bind);
  transfer.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  if (path_process >= 0) {
    transfer.threads = qc::testing::thread_use(before, qc::testing::thread_samples(path_process), transfer.wall);
  }
  return transfer;
}

// `path_process`: whose threads carry the path (0 this process, -1 none).
Row measure_row(const std::string& path, const std::string& process, const NetNamespace& client,
                const NetNamespace& server, const std::string& address, pid_t path_process,
                const std::string& bind = {}) {
  std::cout << "measuring: " << path << std::endl;
  Row row{path, process, {}, {}, {}, {}};
  row.up1 = measure(client, server, address, bind, 1, false, path_process);
  row.down1 = measure(client, server, address, bind, 1, true, path_process);
  row.up8 = measure(client, server, address, bind, 8, false, path_process);
  row.down8 = measure(client, server, address, bind, 8, true, path_process);
  return row;
}

std::string cell(const Transfer& t) {
  char text[96];
  const double gigabytes = t.run.gigabytes();
  if (gigabytes <= 0) return "failed";
  if (t.threads.empty()) {
    std::snprintf(text, sizeof text, "%6.2f Gbit/s", t.run.gbits);
  } else {
    std::snprintf(text, sizeof text, "%6.2f Gbit/s %5.2f s/GB %6.0f wk/s", t.run.gbits, t.path_cpu() / gigabytes,
                  t.wakeups());
  }
  return text;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void print_table(const std::vector<Row>& rows) {
  std::printf("\nTCP, iperf3 %d s a transfer, MTU 1500. Per cell: the receiver's rate; for paths in a process of ours\n"
              "that process's CPU per GB moved and its wake-ups a second (all threads).\n\n",
              kSeconds);
  std::printf("%-34s | %-38s | %-38s | %-38s | %-38s\n", "path", "1 flow up", "1 flow down", "8 flows up",
              "8 flows down");
  for (const auto& row : rows) {
    std::printf("%-34s | %-38s | %-38s | %-38s | %-38s\n", row.path.c_str(), cell(row.up1).c_str(),
                cell(row.down1).c_str(), cell(row.up8).c_str(), cell(row.down8).c_str());
  }
  std::printf("\niperf3's own ends, CPU seconds per GB (sender / receiver):\n");
  for (const auto& row : rows) {
    std::printf("%-34s |", row.path.c_str());
    for (const Transfer* t : {&row.up1, &row.down1, &row.up8, &row.down8}) {
      const double gigabytes = t->run.gigabytes();
      if (gigabytes <= 0) {
        std::printf(" %-17s |", "-");
        continue;
      }
      std::printf(" %6.2f / %6.2f    |", t->run.sender_cpu_percent / 100 * t->run.seconds / gigabytes,
                  t->run.receiver_cpu_percent / 100 * t->run.seconds / gigabytes);
    }
    std::printf("\n");
  }
}

void print_ratios(const Row& kernel, const Row& engine, const Row& product) {
  auto both = [](const Transfer& a, const Transfer& b) { return (a.run.gbits + b.run.gbits) / 2; };
  const double k1 = both(kernel.up1, kernel.down1), k8 = both(kernel.up8, kernel.down8);
  const double e1 = both(engine.up1, engine.down1), e8 = both(engine.up8, engine.down8);
  const double p1 = both(product.up1, product.down1), p8 = both(product.up8, product.down8);
  std::printf("\nratios (mean of upload and download):\n");
  std::printf("  product path / kernel veth:  1 flow %.2f (aim 0.30), 8 flows %.2f (aim 0.50)\n", ratio(p1, k1),
              ratio(p8, k8));
  std::printf("  product path / engine alone: 1 flow %.2f, 8 flows %.2f\n", ratio(p1, e1), ratio(p8, e8));
  std::printf("  engine alone / kernel veth:  1 flow %.2f, 8 flows %.2f\n", ratio(e1, k1), ratio(e8, k8));
}

void print_threads(const std::vector<Row>& rows) {
  std::printf("\nthreads on the path, per transfer (wake-ups a second, CPU seconds, CPU per GB):\n");
  for (const auto& row : rows) {
    if (row.process.empty()) continue;
    const char* names[] = {"1 flow up", "1 flow down", "8 flows up", "8 flows down"};
    const Transfer* transfers[] = {&row.up1, &row.down1, &row.up8, &row.down8};
    for (int i = 0; i < 4; ++i) {
      const Transfer& t = *transfers[i];
      std::printf("%s (%s), %s: %.2f Gbit/s\n", row.path.c_str(), row.process.c_str(), names[i], t.run.gbits);
      const double gigabytes = t.run.gigabytes();
      for (const auto& thread : t.threads) {
        if (thread.cpu_seconds < 0.01 && thread.wakeups_per_second < 1) continue;
        std::printf("  %-28s %9.0f wake-ups/s %7.2f s CPU %7.2f s/GB\n", thread.name.c_str(),
                    thread.wakeups_per_second, thread.cpu_seconds,
                    gigabytes > 0 ? thread.cpu_seconds / gigabytes : 0.0);
      }
    }
  }
}

Row kernel_row() {
  NetNamespace left, right;
  const std::string suffix = left.name().substr(left.name().size() - 6);
  const std::string a = "qvpa" + suffix, b = "qvpb" + suffix;
  qc::testing::run_command("ip link add " + a + " netns " + left.name() + " type veth peer name " + b + " netns " +
                           right.name());
  left.run("ip addr add 10.79.0.1/24 dev " + a + " && ip link set " + a + " up");
  right.run("ip addr add 10.79.0.2/24 dev " + b + " && ip link set " + b + " up");
  return measure_row("kernel veth", "", left, right, "10.79.0.2", -1);
}

Row engine_row() {
  qc::tun::testing::DataPlaneHarness h({});
  return measure_row("engine alone on the device", "this process", h.client(), h.server(),
                     qc::tun::testing::kServerAddress, 0);
}

int idle_seconds() {
  const char* text = std::getenv("QV_IDLE_SECONDS");
  const int seconds = text ? std::atoi(text) : 60;
  return seconds > 0 ? seconds : 60;
}

// The daemon with the engine over `seconds` while `between` runs: CPU and
// wake-ups a second, in all and per thread.
void measure_idle(pid_t daemon, int seconds, const char* label, const std::function<void(
                  std::chrono::steady_clock::time_point end)>& between) {
  const auto before = qc::testing::thread_samples(daemon);
  const auto begun = std::chrono::steady_clock::now();
  between(begun + std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  const auto use = qc::testing::thread_use(before, qc::testing::thread_samples(daemon), wall);
  double cpu = 0, wakeups = 0;
  for (const auto& thread : use) {
    cpu += thread.cpu_seconds;
    wakeups += thread.wakeups_per_second;
  }
  std::printf("connected and idle %.0f s, %s: daemon and engine %.3f s CPU (aim 0.1 s a minute), %.1f wake-ups/s\n",
              wall, label, cpu, wakeups);
  qc::testing::print_thread_use(use);
  std::fflush(stdout);
}

int run() {
  if (::geteuid() != 0) {
    std::cerr << "skipped: needs root\n";
    return 0;
  }
  if (auto reason = qc::testing::netns_unavailable_reason()) {
    std::cerr << "skipped: " << *reason << "\n";
    return 0;
  }
  std::printf("product path bench: %u cores, this run on cores %s, load average %s\n",
              std::thread::hardware_concurrency(), allowed_cores().c_str(), load_average().c_str());
  std::fflush(stdout);

  std::vector<Row> rows;
  rows.push_back(kernel_row());
  rows.push_back(engine_row());
  {
    ProductPath product(QV_HELPER_EXECUTABLE, QV_PROBE_CLIENT);
    if (!product.connect(product.world().configuration())) return 1;
    const pid_t daemon = product.daemon_pid();
    rows.push_back(measure_row("product path, direct", "daemon", product.world().client(), product.world().upstream(),
                               kDirectServer, daemon));

    // Connected and idle, after the transfers: no request, then the
    // application's status poll once a second.
    std::this_thread::sleep_for(2s);  // the transfers' connections close
    const int idle = idle_seconds();
    measure_idle(daemon, idle, "no requests", [](auto end) { std::this_thread::sleep_until(end); });
    measure_idle(daemon, idle, "a status poll a second", [&](auto end) {
      for (auto next = std::chrono::steady_clock::now(); next < end; next += 1s) {
        std::this_thread::sleep_until(next);
        product.call({{"action", "status"}});
      }
      std::this_thread::sleep_until(end);
    });

    const char* reality = std::getenv("QV_PRODUCT_REALITY");
    if (reality && std::string(reality) == "1") {
      // "a.test" is the upstream's loopback as the REALITY server resolves it.
      if (product.connect(qv::bench::reality_only(product.world().configuration()))) {
        const std::string address = product.tunnel_address("a.test");
        if (address.empty()) {
          std::cout << "no tunnel address for a.test; REALITY row left out" << std::endl;
        } else {
          // The server listens on the upstream's loopback, where the proxy server sends the flows.
          rows.push_back(measure_row("product path, REALITY", "daemon", product.world().client(),
                                     product.world().upstream(), address, daemon, "127.0.0.1"));
        }
      }
    }
  }
  print_table(rows);
  print_ratios(rows[0], rows[1], rows[2]);
  print_threads(rows);
  std::printf("\nload average at the end: %s\n", load_average().c_str());
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::cerr << "product path bench: " << e.what() << "\n";
    return 1;
  }
}
