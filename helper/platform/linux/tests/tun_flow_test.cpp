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

// A whole IPv4/UDP packet from `source` to `target` (port kPort on both), its
// UDP checksum left out (0: none, which IPv4 allows).
std::vector<uint8_t> udp_packet(const std::string& source, const std::string& target, size_t payload) {
  std::vector<uint8_t> packet(28 + payload, 0x5a);
  const size_t total = packet.size();
  uint8_t* p = packet.data();
  std::memset(p, 0, 28);
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, source.c_str(), p + 12);
  inet_pton(AF_INET, target.c_str(), p + 16);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = uint8_t(~sum >> 8);
  p[11] = uint8_t(~sum);
  p[20] = p[22] = uint8_t(kPort >> 8);
  p[21] = p[23] = uint8_t(kPort);
  p[24] = uint8_t((total - 20) >> 8);
  p[25] = uint8_t(total - 20);
  return packet;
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

}  // namespace
}  // namespace qv::helper::platform::linux_net
