// The tunnel flow's threads against the kernel: two namespaces, each with its
// own flow and device, joined by the flows themselves (what one reads, the
// other writes, on the reader's thread) while other threads write into the
// same flows. Datagrams sent by one side's kernel must reach the other's
// sockets, and a close under way must end writes cleanly: a write after it
// answers false, and none touches a closed descriptor.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helper/platform/linux/tests/platform_test_support.h"
#include "helper/platform/linux/tun_flow.h"

namespace qv::helper::platform::linux_net {
namespace {

using qc::testing::NetNamespace;
using Offload = TunFlow::Offload;

constexpr uint16_t kPort = 7350;

struct Side {
  NetNamespace ns;
  std::unique_ptr<TunFlow> flow;
  std::string address;  // 10.94.0.<n> on the device
  int socket = -1;      // UDP, bound to address:kPort

  ~Side() {
    if (socket >= 0) ::close(socket);
  }
};

sockaddr_in endpoint(const std::string& address) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  return to;
}

// Opens the side's flow, addresses its device and binds its socket; false on failure.
bool open_side(Side& side, Offload offload, const std::string& self, const std::string& other) {
  side.address = "10.94.0." + self;
  side.ns.enter_and_call([&] {
    int error = 0;
    side.flow = TunFlow::open(&error, offload);
    side.socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  });
  if (!side.flow || side.socket < 0) return false;
  const std::string dev = side.flow->name();
  if (side.ns.run("ip link set " + dev + " up && ip addr add " + side.address + "/32 dev " + dev +
                  " && ip route add 10.94.0." + other + "/32 dev " + dev) != 0) {
    return false;
  }
  // Room for every datagram of a case: they are taken only once all are sent.
  const int room = 8 << 20;
  if (setsockopt(side.socket, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)) != 0) return false;
  const sockaddr_in self_end = endpoint(side.address);
  return ::bind(side.socket, reinterpret_cast<const sockaddr*>(&self_end), sizeof(self_end)) == 0;
}

// Every packet `from` reads is written into `to` on `from`'s reader thread.
void pump(TunFlow& from, TunFlow& to) {
  from.read_packets([&from, &to](std::span<const PacketView> packets) {
    to.write_packets(packets);
    pump(from, to);
  });
}

// An IPv4 packet from `source` to `target` of `protocol` with `rest` bytes
// after the header (filled with 0x5a), its header checksum done.
std::vector<uint8_t> ipv4_packet(const std::string& source, const std::string& target, uint8_t protocol,
                                 size_t rest) {
  std::vector<uint8_t> packet(20 + rest, 0x5a);
  const size_t total = packet.size();
  uint8_t* p = packet.data();
  std::memset(p, 0, 20);
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = protocol;
  inet_pton(AF_INET, source.c_str(), p + 12);
  inet_pton(AF_INET, target.c_str(), p + 16);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = uint8_t(~sum >> 8);
  p[11] = uint8_t(~sum);
  return packet;
}

// A whole IPv4/UDP packet from `source` to `target` (port kPort on both), its
// UDP checksum left out (0: none, which IPv4 allows).
std::vector<uint8_t> udp_packet(const std::string& source, const std::string& target, size_t payload) {
  std::vector<uint8_t> packet = ipv4_packet(source, target, 17, 8 + payload);
  uint8_t* udp = packet.data() + 20;
  udp[0] = udp[2] = uint8_t(kPort >> 8);
  udp[1] = udp[3] = uint8_t(kPort);
  udp[4] = uint8_t((8 + payload) >> 8);
  udp[5] = uint8_t(8 + payload);
  udp[6] = udp[7] = 0;
  return packet;
}

// A TCP segment with `payload` bytes of data at `sequence`, only ACK set,
// from `source_port` to kPort.
std::vector<uint8_t> tcp_segment(const std::string& source, const std::string& target, uint16_t source_port,
                                 uint32_t sequence, size_t payload) {
  std::vector<uint8_t> packet = ipv4_packet(source, target, 6, 20 + payload);
  uint8_t* tcp = packet.data() + 20;
  std::memset(tcp, 0, 20);
  tcp[0] = uint8_t(source_port >> 8);
  tcp[1] = uint8_t(source_port);
  tcp[2] = uint8_t(kPort >> 8);
  tcp[3] = uint8_t(kPort);
  for (int i = 0; i < 4; ++i) tcp[4 + i] = uint8_t(sequence >> (24 - 8 * i));
  tcp[11] = 1;  // acknowledgement 1
  tcp[12] = 5 << 4;
  tcp[13] = 0x10;
  tcp[14] = 0x02;  // window 512
  return packet;
}

// A number from the device's statistics (rx_packets: frames written to it).
long device_statistic(const Side& side, const std::string& name) {
  std::string out;
  side.ns.run("cat /sys/class/net/" + side.flow->name() + "/statistics/" + name, &out);
  return out.empty() ? -1 : std::stol(out);
}

// Datagrams waiting on the socket, taken.
int drain(int socket) {
  int count = 0;
  char buffer[2048];
  while (::recv(socket, buffer, sizeof(buffer), 0) >= 0) ++count;
  return count;
}

class TunFlowThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  }
};

// Both directions carry the kernels' datagrams through the flows' readers
// while a thread of the test writes its own datagrams into each flow: every
// datagram of both kinds arrives (nothing here loses packets, and the sockets'
// buffers take them all).
TEST_F(TunFlowThreadsTest, ReadsAndWritesOfOtherThreadsGoOnTogether) {
  constexpr int kDatagrams = 300;
  for (Offload offload : {Offload::on, Offload::off}) {
    SCOPED_TRACE(offload == Offload::on ? "offload" : "without offload");
    Side a, b;
    ASSERT_TRUE(open_side(a, offload, "1", "2") && open_side(b, offload, "2", "1"));
    pump(*a.flow, *b.flow);
    pump(*b.flow, *a.flow);
    const sockaddr_in to_b = endpoint(b.address);
    const sockaddr_in to_a = endpoint(a.address);
    std::atomic<int> sent{0};
    // The kernels send through the readers ...
    std::thread kernels([&] {
      const char payload[200] = {};
      for (int i = 0; i < kDatagrams; ++i) {
        if (::sendto(a.socket, payload, sizeof(payload), 0, reinterpret_cast<const sockaddr*>(&to_b), sizeof(to_b)) > 0) {
          ++sent;
        }
        if (::sendto(b.socket, payload, sizeof(payload), 0, reinterpret_cast<const sockaddr*>(&to_a), sizeof(to_a)) > 0) {
          ++sent;
        }
      }
    });
    // ... while this thread writes straight into both flows.
    const std::vector<uint8_t> into_a = udp_packet(b.address, a.address, 100);
    const std::vector<uint8_t> into_b = udp_packet(a.address, b.address, 100);
    int written = 0;
    for (int i = 0; i < kDatagrams; ++i) {
      const PacketView to_a_view{into_a, PacketProtocol::ipv4};
      const PacketView to_b_view{into_b, PacketProtocol::ipv4};
      written += a.flow->write_packets(std::span(&to_a_view, 1)) ? 1 : 0;
      written += b.flow->write_packets(std::span(&to_b_view, 1)) ? 1 : 0;
    }
    kernels.join();
    EXPECT_EQ(written, 2 * kDatagrams);
    ASSERT_EQ(sent.load(), 2 * kDatagrams) << "the kernels refused to send";
    int arrived = 0;
    EXPECT_TRUE(testing::eventually([&] {
      arrived += drain(a.socket) + drain(b.socket);
      return arrived >= 4 * kDatagrams;
    })) << "datagrams arrived: " << arrived << " of " << 4 * kDatagrams;
    a.flow->close();
    b.flow->close();
  }
}

// A close while another thread keeps writing: the writes before it go, every
// one after it answers false, and the writer ends by itself.
TEST_F(TunFlowThreadsTest, CloseEndsWritesOfOtherThreads) {
  for (Offload offload : {Offload::on, Offload::off}) {
    SCOPED_TRACE(offload == Offload::on ? "offload" : "without offload");
    Side a, b;
    ASSERT_TRUE(open_side(a, offload, "1", "2") && open_side(b, offload, "2", "1"));
    pump(*b.flow, *a.flow);  // b's reader writes into a as well
    const std::vector<uint8_t> packet = udp_packet(b.address, a.address, 100);
    std::atomic<int> accepted{0};
    std::atomic<bool> refused{false};
    std::thread writer([&] {
      const PacketView view{packet, PacketProtocol::ipv4};
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!refused && std::chrono::steady_clock::now() < give_up) {
        if (a.flow->write_packets(std::span(&view, 1))) {
          ++accepted;
        } else {
          refused = true;
        }
      }
    });
    const sockaddr_in to_a = endpoint(a.address);
    const char payload[64] = {};
    for (int i = 0; i < 50; ++i) {
      ::sendto(b.socket, payload, sizeof(payload), 0, reinterpret_cast<const sockaddr*>(&to_a), sizeof(to_a));
    }
    EXPECT_TRUE(testing::eventually([&] { return accepted.load() >= 100; })) << "the writer never got going";
    a.flow->close();
    EXPECT_TRUE(testing::eventually([&] { return refused.load(); })) << "a write after close was taken";
    writer.join();
    const PacketView view{packet, PacketProtocol::ipv4};
    EXPECT_FALSE(a.flow->write_packets(std::span(&view, 1)));
    b.flow->close();
  }
}

// Segments of connections the engine interleaves reach the device joined,
// one frame per connection, not one write per segment.
TEST_F(TunFlowThreadsTest, InterleavedConnectionsGoJoinedConnectionByConnection) {
  Side a, b;
  ASSERT_TRUE(open_side(a, Offload::on, "1", "2"));
  constexpr int kSegments = 10;
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < kSegments; ++i) {
    for (uint16_t port : {41000, 41001, 41002}) {
      packets.push_back(tcp_segment("10.94.0.2", a.address, port, 1000 + uint32_t(i) * 1000, 1000));
    }
  }
  std::vector<PacketView> views;
  for (const auto& packet : packets) views.push_back({packet, PacketProtocol::ipv4});
  const long before = device_statistic(a, "rx_packets");
  ASSERT_GE(before, 0);
  EXPECT_TRUE(a.flow->write_packets(views));
  EXPECT_EQ(device_statistic(a, "rx_packets") - before, 3) << "frames written for 3 interleaved connections";
  a.flow->close();
}

}  // namespace
}  // namespace qv::helper::platform::linux_net
