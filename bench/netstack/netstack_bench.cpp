// Throughput of the netstack against the kernel's own TCP, measured in one run.
// Stack: kernel clients in a namespace → TUN → netstack (sink on port 9, source on 19).
// Baseline: the same clients → veth pair → kernel server in a second namespace.
// Prints Gbit/s per MTU, direction and flow count, and the stack/kernel ratio.
// Needs root; run as: netstack_bench [seconds-per-measurement]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "netns/netns.h"
#include "netns/stack_driver.h"

using namespace std::chrono;
using qc::testing::NetNamespace;
using qc::testing::NetnsTun;

namespace {

double g_seconds = 3.0;

int connect_to(const std::string& ip, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};  // a stalled transfer ends the measurement instead of hanging the run
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  for (int i = 0; i < 50; ++i) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    usleep(20000);
  }
  close(fd);
  return -1;
}

// Upload: send for the measurement time, half-close, wait for the far end's FIN
// (it has received everything by then). Returns bytes.
uint64_t upload(const std::string& ip, double* secs) {
  const int fd = connect_to(ip, 9);
  if (fd < 0) return 0;
  std::vector<char> buf(256 * 1024, 'u');
  uint64_t total = 0;
  const auto t0 = steady_clock::now();
  const auto until = t0 + duration<double>(g_seconds);
  while (steady_clock::now() < until) {
    const ssize_t n = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    total += uint64_t(n);
  }
  shutdown(fd, SHUT_WR);
  while (recv(fd, buf.data(), buf.size(), 0) > 0) {
  }
  *secs = duration<double>(steady_clock::now() - t0).count();
  close(fd);
  return total;
}

// Download: read for the measurement time, then drop the connection.
uint64_t download(const std::string& ip, double* secs) {
  const int fd = connect_to(ip, 19);
  if (fd < 0) return 0;
  std::vector<char> buf(256 * 1024);
  uint64_t total = 0;
  const auto t0 = steady_clock::now();
  const auto until = t0 + duration<double>(g_seconds);
  while (steady_clock::now() < until) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += uint64_t(n);
  }
  *secs = duration<double>(steady_clock::now() - t0).count();
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
  return total;
}

double measure(const NetNamespace& client_ns, const std::string& ip, bool up, int flows) {
  std::atomic<uint64_t> bytes{0};
  std::atomic<int64_t> max_us{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < flows; ++i) {
    threads.push_back(client_ns.spawn([&] {
      double s = 0;
      const uint64_t b = up ? upload(ip, &s) : download(ip, &s);
      bytes += b;
      const int64_t us = int64_t(s * 1e6);
      int64_t cur = max_us;
      while (us > cur && !max_us.compare_exchange_weak(cur, us)) {
      }
    }));
  }
  for (auto& t : threads) t.join();
  if (max_us == 0) return 0;
  return double(bytes) * 8 / (double(max_us) / 1e6) / 1e9;
}

// A plain kernel server: sink on 9, endless source on 19. Its two listening
// threads register their sockets under the lock, and start() returns once both
// listen, so the teardown always finds and shuts down both.
struct KernelServer {
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable listening;
  std::vector<int> listeners;
  void start(const NetNamespace& ns, const std::string& ip) {
    for (uint16_t port : {uint16_t(9), uint16_t(19)}) {
      threads.push_back(ns.spawn([this, ip, port] {
        const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(l, 64);
        {
          std::lock_guard lock(mutex);
          listeners.push_back(l);
        }
        listening.notify_all();
        std::vector<std::thread> conns;
        for (;;) {
          const int c = accept(l, nullptr, nullptr);
          if (c < 0) break;
          conns.emplace_back([c, port] {
            std::vector<char> buf(256 * 1024, 's');
            if (port == 9) {
              while (recv(c, buf.data(), buf.size(), 0) > 0) {
              }
            } else {
              while (send(c, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
              }
            }
            close(c);
          });
        }
        for (auto& t : conns) t.join();
      }));
    }
    std::unique_lock lock(mutex);
    listening.wait_for(lock, std::chrono::seconds(30), [&] { return listeners.size() == threads.size(); });
  }
  ~KernelServer() {
    {
      std::unique_lock lock(mutex);
      listening.wait_for(lock, std::chrono::seconds(30), [&] { return listeners.size() == threads.size(); });
      for (int l : listeners) shutdown(l, SHUT_RDWR);
    }
    for (auto& t : threads) t.join();
    for (int l : listeners) close(l);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  if (auto why = qc::testing::netns_unavailable_reason()) {
    std::printf("netstack_bench skipped: %s\n", why->c_str());
    return 0;
  }
  std::printf("%-5s %-9s %-6s %12s %12s %7s\n", "MTU", "direction", "flows", "stack Gbit/s", "kernel Gbit/s",
              "ratio");
  for (int mtu : {1400, 1500}) {
    // Netstack side.
    qc::testing::TunOptions to;
    to.mtu = mtu;
    NetnsTun tun(to);
    qc::testing::DriverOptions o;
    o.stack.mtu = size_t(mtu);
    o.hash = false;
    o.source_bytes = ~0ull >> 1;
    qc::testing::StackDriver driver(tun.fd(), o);

    // Kernel baseline: veth pair between two namespaces.
    NetNamespace a, b;
    const std::string va = "qvba" + std::to_string(getpid() % 100000), vb = "qvbb" + std::to_string(getpid() % 100000);
    qc::testing::run_command("ip link add " + va + " netns " + a.name() + " type veth peer name " + vb + " netns " +
                             b.name());
    a.run("ip link set " + va + " mtu " + std::to_string(mtu) + " up && ip addr add 10.250.0.1/24 dev " + va);
    b.run("ip link set " + vb + " mtu " + std::to_string(mtu) + " up && ip addr add 10.250.0.2/24 dev " + vb);
    KernelServer server;
    server.start(b, "10.250.0.2");

    for (bool up : {true, false}) {
      for (int flows : {1, 8}) {
        const double s = measure(tun.ns(), "198.18.0.9", up, flows);
        const double k = measure(a, "10.250.0.2", up, flows);
        std::printf("%-5d %-9s %-6d %12.2f %12.2f %7.2f\n", mtu, up ? "upload" : "download", flows, s, k,
                    k > 0 ? s / k : 0.0);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
