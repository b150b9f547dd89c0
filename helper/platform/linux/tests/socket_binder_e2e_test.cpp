// The socket binder against the kernel: a client namespace joined to an
// "upstream" namespace by two veth pairs, the tunnel's split routes installed,
// a bound socket leaving through the physical link while an unbound one enters
// the TUN device, and a moved default route reported as one network change.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "helper/platform/linux/linux_network_platform.h"
#include "helper/platform/linux/linux_socket_binder.h"
#include "helper/platform/linux/tests/platform_test_support.h"
#include "helper/platform/platform_error.h"

namespace qv::helper::platform::linux_net {
namespace {

using qc::testing::NetNamespace;
using testing::eventually;
using testing::TempDir;
using testing::write_text;

sockaddr_in ipv4(const char* text, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

int udp_socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

class BinderNamespacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when the host cannot create namespaces, because every later step
    // assumes both namespaces exist.
    if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    client_ = std::make_unique<NetNamespace>();
    upstream_ = std::make_unique<NetNamespace>();
    const std::string c = client_->name();
    const std::string u = upstream_->name();
    for (const char* link : {"1", "2"}) {
      ASSERT_EQ(qc::testing::run_command("ip link add qvc" + std::string(link) + " netns " + c +
                                         " type veth peer name qvu" + link + " netns " + u),
                0);
      ASSERT_EQ(client_->run("ip addr add 10.77." + std::string(link) + ".1/24 dev qvc" + link +
                             " && ip link set qvc" + link + " up"),
                0);
      ASSERT_EQ(upstream_->run("ip addr add 10.77." + std::string(link) + ".2/24 dev qvu" + link +
                               " && ip link set qvu" + link + " up"),
                0);
    }
    // The /32 on upstream loopback can be reached through either veth, so the test can compare
    // where packets to the same address end up.
    ASSERT_EQ(upstream_->run("ip addr add 192.0.2.9/32 dev lo"), 0);
    ASSERT_EQ(client_->run("ip route add default via 10.77.1.2"), 0);
    write_text(dir_.file("resolv.conf"), "nameserver 192.0.2.53\n");
    // All DNS paths point into the temporary directory, and this fixture starts no bus at
    // "no-bus".
    options_.dns.bus_address = "unix:path=" + dir_.file("no-bus");
    options_.dns.resolv_conf_path = dir_.file("resolv.conf");
    options_.dns.backup_directory = dir_.file("run");
  }

  // A UDP socket in the upstream namespace listening on 0.0.0.0:port.
  int upstream_listener(uint16_t port) {
    // Returns -1 when bind fails. The socket is created while the thread is inside the upstream
    // namespace, so it receives what arrives there, including traffic to 192.0.2.9.
    int fd = -1;
    upstream_->enter_and_call([&] {
      fd = udp_socket();
      sockaddr_in any = ipv4("0.0.0.0", port);
      if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
        close(fd);
        fd = -1;
      }
    });
    return fd;
  }

  TempDir dir_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<NetNamespace> upstream_;
  NetworkPlatformOptions options_;
};

TEST_F(BinderNamespacesTest, BoundSocketsLeaveThroughThePhysicalLinkAndMovesAreReported) {
  const int bound_listener = upstream_listener(7000);
  const int unbound_listener = upstream_listener(7001);
  ASSERT_GE(bound_listener, 0);
  ASSERT_GE(unbound_listener, 0);
  // Everything in this lambda runs with the thread in the client namespace. The binder, the TUN
  // device and the routes therefore all belong to that namespace.
  client_->enter_and_call([&] {
    LinuxSocketBinder binder;
    binder.start_monitoring();
    ASSERT_NO_THROW(binder.wait_until_ready(std::chrono::seconds(20)));
    EXPECT_EQ(binder.diagnostics()["interfaceName"], "qvc1");

    LinuxNetworkPlatform platform(options_);
    TunPlan plan;
    plan.mtu = 1500;
    plan.ipv4_address = "198.18.0.1";
    plan.ipv4_prefix = 30;
    plan.dns_servers = {"198.18.0.2"};
    int engine_fd = platform.open_tun(plan);
    ASSERT_GE(engine_fd, 0);

    // Bound: reaches the upstream namespace over the veth despite the split routes.
    int bound = udp_socket();
    // The callback returns 1 when binding succeeded; the binder is handed over through its
    // SocketBinder base pointer.
    EXPECT_EQ(socket_binding_callback(bound, static_cast<SocketBinder*>(&binder)), 1);
    sockaddr_in target = ipv4("192.0.2.9", 7000);
    char got[16] = {};
    // sendto is repeated on every poll, so a datagram lost before the path settles is sent again.
    // MSG_DONTWAIT keeps each check from blocking, and 5 is the length of "bound".
    EXPECT_TRUE(eventually([&] {
      sendto(bound, "bound", 5, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
      return recv(bound_listener, got, sizeof(got), MSG_DONTWAIT) == 5;
    }));
    close(bound);

    // Unbound: the same destination enters the TUN device instead.
    int unbound = udp_socket();
    sockaddr_in other = ipv4("192.0.2.9", 7001);
    EXPECT_TRUE(eventually([&] {
      sendto(unbound, "unbound", 7, 0, reinterpret_cast<sockaddr*>(&other), sizeof(other));
      uint8_t packet[256];
      ssize_t n = recv(engine_fd, packet, sizeof(packet), MSG_DONTWAIT);
      // Accepts a read only if it holds at least a 20-byte IPv4 header with version 4 in the high
      // nibble of byte 0. The destination at offset 16 must equal 192.0.2.9.
      return n >= 20 && (packet[0] >> 4) == 4 && std::memcmp(packet + 16, &other.sin_addr, 4) == 0;
    }));
    // -1 means nothing reached the port 7001 listener upstream, so the unbound datagram did not
    // cross the veth.
    EXPECT_EQ(recv(unbound_listener, got, sizeof(got), MSG_DONTWAIT), -1);
    close(unbound);

    // The default route moves to the second link: one change, one new history entry.
    std::atomic<int> changes{0};
    // No move happened before listening began, so nothing is reported at once. This differs from
    // the binder unit test, where a move made before listening makes this return true.
    EXPECT_FALSE(binder.begin_reporting([&changes] { ++changes; }));
    const size_t history_before = binder.diagnostics()["transitionHistory"].size();
    ASSERT_EQ(client_->run("ip route replace default via 10.77.2.2"), 0);
    EXPECT_TRUE(eventually([&] { return changes.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // later events must not report again
    EXPECT_EQ(changes.load(), 1);
    nlohmann::json diagnostics = binder.diagnostics();
    EXPECT_EQ(diagnostics["interfaceName"], "qvc2");
    EXPECT_EQ(diagnostics["networkChangesReported"], 1);
    ASSERT_EQ(diagnostics["transitionHistory"].size(), history_before + 1);
    EXPECT_EQ(diagnostics["transitionHistory"].back()["interfaceName"], "qvc2");
    EXPECT_EQ(diagnostics["transitionHistory"].back()["interfaceType"], "wiredEthernet");
    // Only the one socket passed to socket_binding_callback counts; the unbound socket never went
    // through the binder.
    EXPECT_EQ(diagnostics["successfulBindings"], 1);

    // Order: undo the platform's changes and expect none left, then close the TUN descriptor, then
    // stop the binder.
    platform.reset();
    EXPECT_TRUE(platform.clean());
    close(engine_fd);
    binder.stop();
  });
  // These descriptors were created in the upstream namespace but are plain fds, so the main thread
  // can close them.
  close(bound_listener);
  close(unbound_listener);
}

// Opens a TUN device with the given name in the calling thread's namespace.
int open_named_tun(const char* name) {
  // TUNSETIFF with a fixed name lets the ip commands refer to vpn0. IFF_NO_PI makes reads carry
  // bare IP packets. strncpy copies at most IFNAMSIZ-1 bytes, so the value-initialised last byte
  // of the name stays zero.
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (fd >= 0 && ioctl(fd, TUNSETIFF, &request) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Each case runs in a fresh namespace that holds only loopback, plus, in the second case, a TUN
// device carrying the default route.
TEST(BinderWithoutNetworkTest, WaitTimesOutWithTheLastPathProblem) {
  if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  struct Case {
    const char* name;
    bool default_route_through_tun;  // a default route whose only device is not physical
    const char* message;
  };
  const Case cases[] = {
      {"loopback only", false, "QuorCore 等待物理网络接口超时（path status=unsatisfied）"},
      {"default route through a TUN device", true,
       "QuorCore 等待物理网络接口超时（no physical interface in [vpn0:other,lo:loopback]）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetNamespace ns;
    ns.enter_and_call([&] {
      int tun_fd = -1;
      if (c.default_route_through_tun) {
        tun_fd = open_named_tun("vpn0");
        ASSERT_GE(tun_fd, 0);
        // With a default route through vpn0, the path offers devices, but vpn0 is classed as other
        // and lo as loopback, so neither counts as physical.
        ASSERT_EQ(ns.run("ip link set vpn0 up && ip route add default dev vpn0"), 0);
      }
      LinuxSocketBinder binder;
      binder.start_monitoring();
      try {
        // Expected to throw after 1500 ms. The message ends with the last path problem seen, which
        // differs between the two cases.
        binder.wait_until_ready(std::chrono::milliseconds(1500));
        ADD_FAILURE() << "ready without a physical interface";
      } catch (const PlatformError& error) {
        EXPECT_EQ(error.description(), c.message);
      }
      nlohmann::json history = binder.diagnostics()["transitionHistory"];
      ASSERT_FALSE(history.empty());
      // The last history entry tells the two failures apart: devices present but none physical, or
      // the path not satisfied at all.
      EXPECT_EQ(history.back()["event"], c.default_route_through_tun ? "no_physical_interface" : "unavailable");
      binder.stop();
      // The descriptor stays open until after stop. Closing it removes the non-persistent vpn0
      // device.
      if (tun_fd >= 0) close(tun_fd);
    });
  }
}

}  // namespace
}  // namespace qv::helper::platform::linux_net
