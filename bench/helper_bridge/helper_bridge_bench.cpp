// Packets per second and Gbit/s through the daemon's packet-flow bridge
// (TUN device -> bridge -> socket pair -> a reader standing in for the engine,
// and back), next to a direct read/write loop on a TUN device in the same run.
// Each mode runs in its own network namespace; packets are IPv4/UDP of 1500
// bytes (MTU 1500). Needs root and /dev/net/tun.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "helper/platform/linux/linux_network_platform.h"
#include "netns/netns.h"

namespace {

using namespace std::chrono_literals;
using qv::helper::platform::TunPlan;
using qv::helper::platform::linux_net::LinuxNetworkPlatform;
using qv::helper::platform::linux_net::NetworkPlatformOptions;

constexpr size_t kPacketBytes = 1500;
constexpr size_t kPayloadBytes = kPacketBytes - 28;
constexpr auto kRunTime = 1s;
// Rounds alternate direct and bridge figures, so a shared machine's changing
// load touches both alike; the median of each is printed.
constexpr int kRounds = 5;
// The engine stand-in moves datagrams on the socket pair in batches of 32
// (recvmmsg / sendmmsg), so its own system calls are not charged to the bridge;
// a TUN descriptor takes one packet per call in either case.
constexpr unsigned kEngineBatch = 32;

struct Figures {
  double packets_per_second = 0;
  double gbits_per_second() const { return packets_per_second * kPacketBytes * 8 / 1e9; }
};

sockaddr_in ipv4(const char* text, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

// An IPv4/UDP packet of kPacketBytes from `from` to `to`:port (UDP checksum 0).
std::vector<uint8_t> udp_packet(const char* from, const char* to, uint16_t port) {
  std::vector<uint8_t> packet(kPacketBytes, 0x5a);
  std::memset(packet.data(), 0, 28);
  packet[0] = 0x45;
  packet[2] = kPacketBytes >> 8;
  packet[3] = kPacketBytes & 0xff;
  packet[8] = 64;
  packet[9] = IPPROTO_UDP;
  inet_pton(AF_INET, from, packet.data() + 12);
  inet_pton(AF_INET, to, packet.data() + 16);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (packet[i] << 8) | packet[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  packet[10] = static_cast<uint8_t>(~sum >> 8);
  packet[11] = static_cast<uint8_t>(~sum);
  packet[20] = 0x27;
  packet[21] = 0x0f;
  packet[22] = port >> 8;
  packet[23] = port & 0xff;
  packet[24] = (kPayloadBytes + 8) >> 8;
  packet[25] = (kPayloadBytes + 8) & 0xff;
  return packet;
}

// Counts what `receive` takes in (it answers how many packets) while `produce`
// runs for kRunTime.
Figures measure(const std::function<void(std::atomic<bool>&)>& produce,
                const std::function<unsigned(std::vector<uint8_t>&)>& receive) {
  std::atomic<bool> running{true};
  std::atomic<uint64_t> received{0};
  std::thread consumer([&] {
    std::vector<uint8_t> buffer(kEngineBatch * 2048);
    while (running.load(std::memory_order_relaxed)) {
      received.fetch_add(receive(buffer), std::memory_order_relaxed);
    }
  });
  std::thread producer([&] { produce(running); });
  std::this_thread::sleep_for(200ms);  // warm-up
  const uint64_t start_count = received.load();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kRunTime);
  const uint64_t end_count = received.load();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  running = false;
  producer.join();
  consumer.join();
  return {static_cast<double>(end_count - start_count) / seconds};
}

// Reads one datagram or packet from a non-blocking descriptor, waiting up to 50 ms.
unsigned read_one(int fd, std::vector<uint8_t>& buffer) {
  ssize_t n = read(fd, buffer.data(), buffer.size());
  if (n > 0) return 1;
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, 50);
  return 0;
}

// Writes one packet, waiting for room when the descriptor is full.
void write_one(int fd, const std::vector<uint8_t>& packet) {
  if (write(fd, packet.data(), packet.size()) >= 0) return;
  if (errno == EAGAIN) {
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 50);
  }
}


// Reads up to a batch from the engine end; answers how many arrived.
unsigned read_engine_batch(int fd, std::vector<uint8_t>& buffer) {
  iovec vectors[kEngineBatch];
  mmsghdr messages[kEngineBatch] = {};
  const size_t slot = buffer.size() / kEngineBatch;
  for (unsigned i = 0; i < kEngineBatch; ++i) {
    vectors[i] = {buffer.data() + i * slot, slot};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int n = recvmmsg(fd, messages, kEngineBatch, MSG_DONTWAIT, nullptr);
  if (n > 0) return static_cast<unsigned>(n);
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, 50);
  return 0;
}

// Writes a batch of the same packet to the engine end, waiting for room when full.
void write_engine_batch(int fd, const std::vector<uint8_t>& packet) {
  iovec vector{const_cast<uint8_t*>(packet.data()), packet.size()};
  mmsghdr messages[kEngineBatch] = {};
  for (auto& message : messages) {
    message.msg_hdr.msg_iov = &vector;
    message.msg_hdr.msg_iovlen = 1;
  }
  if (sendmmsg(fd, messages, kEngineBatch, MSG_DONTWAIT) < 0 && errno == EAGAIN) {
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 50);
  }
}

int bound_udp(const char* address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  sockaddr_in local = ipv4(address, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) std::perror("bind");
  return fd;
}

// Kernel -> device -> reader: a UDP sender into the device's routes.
Figures inbound(const char* destination, int reader_fd, bool engine_end) {
  int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in far = ipv4(destination, 9);
  std::vector<uint8_t> payload(kPayloadBytes, 0x5a);
  Figures figures = measure(
      [&](std::atomic<bool>& running) {
        while (running.load(std::memory_order_relaxed)) {
          sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&far), sizeof(far));
        }
      },
      [&](std::vector<uint8_t>& buffer) {
        return engine_end ? read_engine_batch(reader_fd, buffer) : read_one(reader_fd, buffer);
      });
  close(sender);
  return figures;
}

// Writer -> device -> kernel: packets to a UDP socket on the device's address.
Figures outbound(int writer_fd, const char* from, const char* local_address, bool engine_end) {
  int receiver = bound_udp(local_address, 5001);
  std::vector<uint8_t> packet = udp_packet(from, local_address, 5001);
  Figures figures = measure(
      [&](std::atomic<bool>& running) {
        while (running.load(std::memory_order_relaxed)) {
          if (engine_end) {
            write_engine_batch(writer_fd, packet);
          } else {
            write_one(writer_fd, packet);
          }
        }
      },
      [&](std::vector<uint8_t>& buffer) { return read_one(receiver, buffer); });
  close(receiver);
  return figures;
}

void print_row(const char* name, const Figures& figures) {
  std::printf("%-34s %12.0f pkt/s %8.3f Gbit/s\n", name, figures.packets_per_second, figures.gbits_per_second());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  if (auto reason = qc::testing::netns_unavailable_reason()) {
    std::printf("skipped: %s\n", reason->c_str());
    return 0;
  }
  // Direct: a TUN device whose descriptor the loop reads and writes itself.
  qc::testing::NetnsTun tun;
  tun.ns().run("ip link set " + tun.device() + " mtu 1500");
  fcntl(tun.fd(), F_SETFL, fcntl(tun.fd(), F_GETFL) | O_NONBLOCK);

  // Bridge: the daemon's own TUN device, bridge and socket pair.
  qc::testing::NetNamespace ns;
  const std::string scratch =
      std::filesystem::temp_directory_path() / ("qv-bridge-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(scratch);
  std::ofstream(scratch + "/resolv.conf") << "nameserver 192.0.2.53\n";
  NetworkPlatformOptions options;
  options.dns.bus_address = "unix:path=" + scratch + "/no-bus";
  options.dns.resolv_conf_path = scratch + "/resolv.conf";
  options.dns.backup_directory = scratch + "/run";
  LinuxNetworkPlatform platform(options);
  int engine_fd = -1;
  ns.enter_and_call([&] {
    TunPlan plan;
    plan.mtu = 1500;
    plan.ipv4_address = "198.18.0.1";
    plan.ipv4_prefix = 30;
    plan.dns_servers = {"198.18.0.2"};
    engine_fd = platform.open_tun(plan);
  });

  std::vector<double> direct_in, bridge_in, direct_out, bridge_out;
  for (int round = 0; round < kRounds; ++round) {
    tun.ns().enter_and_call([&] { direct_in.push_back(inbound("198.18.5.5", tun.fd(), false).packets_per_second); });
    ns.enter_and_call([&] { bridge_in.push_back(inbound("203.0.113.7", engine_fd, true).packets_per_second); });
    tun.ns().enter_and_call(
        [&] { direct_out.push_back(outbound(tun.fd(), "198.18.5.5", "10.200.0.1", false).packets_per_second); });
    ns.enter_and_call(
        [&] { bridge_out.push_back(outbound(engine_fd, "203.0.113.7", "198.18.0.1", true).packets_per_second); });
  }
  ns.enter_and_call([&] { platform.reset(); });
  close(engine_fd);
  std::filesystem::remove_all(scratch);

  std::printf("packet-flow bridge, IPv4/UDP packets of %zu bytes, median of %d alternating rounds of %lld s\n",
              kPacketBytes, kRounds, static_cast<long long>(kRunTime.count()));
  print_row("direct TUN loop, device -> reader", {median(direct_in)});
  print_row("bridge, device -> engine end", {median(bridge_in)});
  print_row("direct TUN loop, writer -> device", {median(direct_out)});
  print_row("bridge, engine end -> device", {median(bridge_out)});
  std::printf("ratio bridge/direct: device->engine %.2f, engine->device %.2f\n",
              median(bridge_in) / median(direct_in), median(bridge_out) / median(direct_out));
  std::printf("load average: %s", [] {
    std::ifstream in("/proc/loadavg");
    static std::string line;
    std::getline(in, line);
    line += "\n";
    return line.c_str();
  }());
  return 0;
}
