// Prints the data plane's UDP figures next to the kernel's over a veth pair in
// the same run: one flow of 1400-byte datagrams for a few seconds, paced at set
// rates and unpaced; datagrams per second delivered, Gbit/s of payload and the
// share lost. Needs root and /dev/net/tun.
// Usage: udp_bench [seconds per measurement, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "dataplane_harness.h"

namespace {

using namespace std::chrono;
using qc::testing::NetNamespace;
using qc::testing::run_command;
using qc::tun::testing::DataPlaneHarness;

constexpr std::size_t kDatagram = 1400;
constexpr uint16_t kPort = 9400;
double g_seconds = 3;

struct Figures {
  uint64_t sent = 0, received = 0;
  double seconds = 0;
  double datagrams_per_second() const { return seconds > 0 ? double(received) / seconds : 0; }
  double gbits() const { return seconds > 0 ? double(received) * kDatagram * 8 / seconds / 1e9 : 0; }
  double loss() const { return sent ? 1.0 - double(received) / double(sent) : 0; }
};

sockaddr_in address_of(const std::string& ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Sends for g_seconds to `ip`, at `mbits` Mbit/s of payload (0: as fast as the
// socket takes them); returns the number of datagrams the kernel accepted.
uint64_t send_stream(const std::string& ip, double mbits) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  const sockaddr_in to = address_of(ip);
  std::vector<char> payload(kDatagram, 'u');
  uint64_t sent = 0;
  const auto start = steady_clock::now();
  const auto end = start + duration_cast<steady_clock::duration>(duration<double>(g_seconds));
  const double per_second = mbits * 1e6 / 8 / kDatagram;
  for (auto now = start; now < end; now = steady_clock::now()) {
    // Paced: whatever is due by now, then a short sleep; unpaced: a burst at a time.
    const uint64_t due = mbits > 0 ? uint64_t(duration<double>(now - start).count() * per_second) : sent + 64;
    while (sent < due) {
      std::memcpy(payload.data(), &sent, sizeof sent);
      if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
          ssize_t(payload.size()))
        break;
      ++sent;
    }
    if (mbits > 0) std::this_thread::sleep_for(microseconds(200));
  }
  close(fd);
  return sent;
}

// Counts datagrams arriving on `ip` until none came for half a second after
// `done` is set; the time is from the first to the last datagram.
struct Receiver {
  std::atomic<bool> done{false};
  std::atomic<bool> bound{false};
  uint64_t received = 0;
  double seconds = 0;
  void run(const std::string& ip) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int buffer = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    const sockaddr_in at = address_of(ip);
    bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    timeval wait{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    bound = true;
    std::vector<char> buf(65536);
    steady_clock::time_point first, last;
    auto quiet_since = steady_clock::now();
    for (;;) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      const auto now = steady_clock::now();
      if (n > 0) {
        if (received++ == 0) first = now;
        last = now;
        quiet_since = now;
        continue;
      }
      if (done && now - quiet_since > milliseconds(500)) break;
      if (!done) quiet_since = now;
    }
    seconds = received > 1 ? duration<double>(last - first).count() : 0;
    close(fd);
  }
};

Figures measure(const NetNamespace& client, const NetNamespace& server, const std::string& ip, double mbits) {
  Receiver receiver;
  std::thread r = server.spawn([&] { receiver.run(ip); });
  while (!receiver.bound) std::this_thread::sleep_for(milliseconds(10));
  Figures f;
  std::thread s = client.spawn([&] { f.sent = send_stream(ip, mbits); });
  s.join();
  receiver.done = true;
  r.join();
  f.received = receiver.received;
  f.seconds = receiver.seconds;
  return f;
}

void print(const char* rate, const Figures& kernel, const Figures& plane) {
  std::printf("%-10s %12.0f %6.2f %6.2f%%   %12.0f %6.2f %6.2f%%   %5.2f\n", rate, kernel.datagrams_per_second(),
              kernel.gbits(), kernel.loss() * 100, plane.datagrams_per_second(), plane.gbits(), plane.loss() * 100,
              kernel.gbits() > 0 ? plane.gbits() / kernel.gbits() : 0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  if (auto reason = qc::testing::netns_unavailable_reason()) {
    std::cerr << "skipped: " << *reason << "\n";
    return 0;
  }
  // Kernel baseline: a veth pair between two namespaces.
  NetNamespace left, right;
  const std::string suffix = left.name().substr(left.name().size() - 6);
  const std::string a = "qvu" + suffix, b = "qvv" + suffix;
  run_command("ip link add " + a + " type veth peer name " + b);
  run_command("ip link set " + a + " netns " + left.name());
  run_command("ip link set " + b + " netns " + right.name());
  left.run("ip addr add 10.79.0.1/24 dev " + a + " && ip link set " + a + " up");
  right.run("ip addr add 10.79.0.2/24 dev " + b + " && ip link set " + b + " up");

  DataPlaneHarness h({});
  std::printf("one UDP flow of %zu-byte datagrams, %.0f s per figure, MTU 1500\n", kDatagram, g_seconds);
  std::printf("%-10s %12s %6s %7s   %12s %6s %7s   %5s\n", "rate", "kernel dg/s", "Gbit/s", "loss", "plane dg/s",
              "Gbit/s", "loss", "ratio");
  const std::pair<const char*, double> rates[] = {{"300 Mbit/s", 300}, {"1 Gbit/s", 1000}, {"unpaced", 0}};
  for (const auto& [name, mbits] : rates) {
    const Figures kernel = measure(left, right, "10.79.0.2", mbits);
    const Figures plane = measure(h.client(), h.server(), qc::tun::testing::kServerAddress, mbits);
    print(name, kernel, plane);
  }
  return 0;
}
