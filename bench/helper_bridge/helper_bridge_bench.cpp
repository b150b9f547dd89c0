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
constexpr auto kRunTime = 3s;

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

// Counts what `receive` takes in while `produce` runs for kRunTime.
Figures measure(const std::function<void(std::atomic<bool>&)>& produce,
                const std::function<bool(std::vector<uint8_t>&)>& receive) {
  std::atomic<bool> running{true};
  std::atomic<uint64_t> received{0};
  std::thread consumer([&] {
    std::vector<uint8_t> buffer(65536);
    while (running.load(std::memory_order_relaxed)) {
      if (receive(buffer)) received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::thread producer([&] { produce(running); });
  std::this_thread::sleep_for(300ms);  // warm-up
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
bool read_one(int fd, std::vector<uint8_t>& buffer) {
  ssize_t n = read(fd, buffer.data(), buffer.size());
  if (n > 0) return true;
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, 50);
  return false;
}

// Writes one packet, waiting for room when the descriptor is full.
void write_one(int fd, const std::vector<uint8_t>& packet) {
  if (write(fd, packet.data(), packet.size()) >= 0) return;
  if (errno == EAGAIN) {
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
Figures inbound(const char* destination, int reader_fd) {
  int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in far = ipv4(destination, 9);
  std::vector<uint8_t> payload(kPayloadBytes, 0x5a);
  Figures figures = measure(
      [&](std::atomic<bool>& running) {
        while (running.load(std::memory_order_relaxed)) {
          sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&far), sizeof(far));
        }
      },
      [&](std::vector<uint8_t>& buffer) { return read_one(reader_fd, buffer); });
  close(sender);
  return figures;
}

// Writer -> device -> kernel: packets to a UDP socket on the device's address.
Figures outbound(int writer_fd, const char* from, const char* local_address) {
  int receiver = bound_udp(local_address, 5001);
  std::vector<uint8_t> packet = udp_packet(from, local_address, 5001);
  Figures figures = measure(
      [&](std::atomic<bool>& running) {
        while (running.load(std::memory_order_relaxed)) write_one(writer_fd, packet);
      },
      [&](std::vector<uint8_t>& buffer) { return read_one(receiver, buffer); });
  close(receiver);
  return figures;
}

void print_row(const char* name, const Figures& figures) {
  std::printf("%-34s %12.0f pkt/s %8.3f Gbit/s\n", name, figures.packets_per_second, figures.gbits_per_second());
}

}  // namespace

int main() {
  if (auto reason = qc::testing::netns_unavailable_reason()) {
    std::printf("skipped: %s\n", reason->c_str());
    return 0;
  }
  Figures direct_in, direct_out, bridge_in, bridge_out;
  {
    qc::testing::TunOptions options;
    qc::testing::NetnsTun tun(options);
    tun.ns().run("ip link set " + tun.device() + " mtu 1500");
    int flags = fcntl(tun.fd(), F_GETFL);
    fcntl(tun.fd(), F_SETFL, flags | O_NONBLOCK);
    tun.ns().enter_and_call([&] {
      direct_in = inbound("198.18.5.5", tun.fd());
      direct_out = outbound(tun.fd(), "198.18.5.5", "10.200.0.1");
    });
  }
  {
    qc::testing::NetNamespace ns;
    const std::string scratch = std::filesystem::temp_directory_path() / ("qv-bridge-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    std::ofstream(scratch + "/resolv.conf") << "nameserver 192.0.2.53\n";
    NetworkPlatformOptions options;
    options.dns.bus_address = "unix:path=" + scratch + "/no-bus";
    options.dns.resolv_conf_path = scratch + "/resolv.conf";
    options.dns.backup_directory = scratch + "/run";
    ns.enter_and_call([&] {
      LinuxNetworkPlatform platform(options);
      TunPlan plan;
      plan.mtu = 1500;
      plan.ipv4_address = "198.18.0.1";
      plan.ipv4_prefix = 30;
      plan.dns_servers = {"198.18.0.2"};
      int engine_fd = platform.open_tun(plan);
      bridge_in = inbound("203.0.113.7", engine_fd);
      bridge_out = outbound(engine_fd, "203.0.113.7", "198.18.0.1");
      platform.reset();
      close(engine_fd);
    });
    std::filesystem::remove_all(scratch);
  }
  std::printf("packet-flow bridge, IPv4/UDP packets of %zu bytes, %lld s per figure\n", kPacketBytes,
              static_cast<long long>(kRunTime.count()));
  print_row("direct TUN loop, device -> reader", direct_in);
  print_row("bridge, device -> engine end", bridge_in);
  print_row("direct TUN loop, writer -> device", direct_out);
  print_row("bridge, engine end -> device", bridge_out);
  std::printf("ratio bridge/direct: device->engine %.2f, engine->device %.2f\n",
              bridge_in.packets_per_second / direct_in.packets_per_second,
              bridge_out.packets_per_second / direct_out.packets_per_second);
  return 0;
}
