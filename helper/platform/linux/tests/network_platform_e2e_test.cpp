// The tunnel's network settings against the real kernel, inside namespaces the
// tests make: what open_tun puts in place, what reset takes away, and what a
// refused or failing set-up leaves behind (nothing).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "helper/platform/linux/linux_network_platform.h"
#include "helper/platform/linux/tests/platform_test_support.h"
#include "helper/platform/platform_error.h"

namespace qv::helper::platform::linux_net {
namespace {

using qc::testing::NetNamespace;
using testing::ip_json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The resolv.conf every test starts from. Each test expects the file to be back to exactly this
// text after a reset or a refused open.
constexpr char kOriginalResolvConf[] = "nameserver 192.0.2.53\nsearch example.test\n";

TunPlan test_plan() {
  TunPlan plan;
  plan.mtu = 1400;
  plan.ipv4_address = "198.18.0.1";
  plan.ipv4_prefix = 30;
  plan.dns_servers = {"198.18.0.2", "fd00:19::2"};
  plan.candidate_id = "c1";
  return plan;
}

// Each test gets a fresh network namespace and a temporary folder holding its own resolv.conf and
// backup folder. Routes, links and DNS changes therefore never reach the host running the tests.
class NetworkPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without namespace support the test is skipped, with the reason the support code reports.
    if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    ns_ = std::make_unique<NetNamespace>();
    write_text(dir_.file("resolv.conf"), kOriginalResolvConf);
    // With no bus listening at this path, the DNS settings land in the resolv.conf file. The tests
    // check this by comparing the file with ResolvConfDns::content_for.
    options_.dns.bus_address = "unix:path=" + dir_.file("no-bus");  // resolved is not running
    options_.dns.resolv_conf_path = dir_.file("resolv.conf");
    // This folder is not created here. open_tun keeps resolv.conf.backup in it, and the plan-check
    // test expects it never to appear after a refused open.
    options_.dns.backup_directory = dir_.file("run");
  }

  // Runs fn on a thread inside the namespace, where the platform's sockets live.
  void in_namespace(const std::function<void()>& fn) { ns_->enter_and_call(fn); }

  // rfind with position 0 is a starts-with test, so any link named qvtun-something counts,
  // whichever number the platform picked.
  std::vector<std::string> tunnel_links() {
    std::vector<std::string> names;
    nlohmann::json links = ip_json(*ns_, "link show");
    for (const auto& link : links) {
      std::string name = link.value("ifname", "");
      if (name.rfind("qvtun", 0) == 0) names.push_back(name);
    }
    return names;
  }

  // family is passed straight to ip, as "-4" or "-6". A route with no dst field yields an empty
  // string rather than being skipped.
  std::vector<std::string> routes_through(const std::string& device, const char* family) {
    std::vector<std::string> found;
    nlohmann::json routes = ip_json(*ns_, std::string(family) + " route show");
    for (const auto& route : routes) {
      if (route.value("dev", "") == device) found.push_back(route.value("dst", ""));
    }
    return found;
  }

  // Returns the device the kernel would choose for the address. An answer that is not a non-empty
  // array gives "", which never equals a device name.
  std::string route_get_device(const std::string& address) {
    nlohmann::json answer = ip_json(*ns_, "route get " + address);
    if (!answer.is_array() || answer.empty()) return "";
    return answer[0].value("dev", "");
  }

  TempDir dir_;
  std::unique_ptr<NetNamespace> ns_;
  NetworkPlatformOptions options_;
};

TEST_F(NetworkPlatformTest, OpenPutsThePlanInPlaceAndResetTakesItAway) {
  in_namespace([&] {
    LinuxNetworkPlatform platform(options_);
    // A newly built platform reports clean before any open.
    EXPECT_TRUE(platform.clean());
    int engine_fd = -1;
    // The returned descriptor is the engine's end of the packet bridge. It stays valid after reset
    // and is closed at the end of the test.
    ASSERT_NO_THROW(engine_fd = platform.open_tun(test_plan()));
    EXPECT_FALSE(platform.clean());
    const std::string device = platform.interface_name();
    EXPECT_EQ(device.rfind("qvtun", 0), 0u) << device;

    // Asked for a single device, ip returns a one-element array. A missing device fails here
    // instead of at the field reads below.
    nlohmann::json link = ip_json(*ns_, "addr show dev " + device);
    ASSERT_TRUE(link.is_array() && link.size() == 1) << link;
    EXPECT_EQ(link[0].value("mtu", 0), 1400);
    std::string flags = link[0]["flags"].dump();
    EXPECT_NE(flags.find("\"UP\""), std::string::npos) << flags;
    std::vector<std::string> addresses;
    for (const auto& info : link[0]["addr_info"]) {
      // Link-scope addresses are skipped, so the list below holds only what the platform added.
      if (info.value("scope", "") == "link") continue;  // the kernel's own fe80:: address
      addresses.push_back(info.value("local", "") + "/" + std::to_string(info.value("prefixlen", 0)));
      if (info.value("family", "") == "inet6" && info.value("scope", "") == "global") {
        // The global IPv6 address must carry nodad, so it is usable at once without waiting for
        // duplicate address detection.
        EXPECT_TRUE(info.value("nodad", false)) << info;
      }
    }
    // Exactly the plan's address and the tunnel's IPv6 address.
    EXPECT_EQ(addresses, (std::vector<std::string>{"198.18.0.1/30", "fd00:19::1/126"}));

    std::vector<std::string> v4 = routes_through(device, "-4");
    std::vector<std::string> v6 = routes_through(device, "-6");
    auto has = [](const std::vector<std::string>& list, const char* dst) {
      return std::find(list.begin(), list.end(), dst) != list.end();
    };
    // Two /1 routes cover the whole IPv4 space. Being more specific than a /0 default route, they
    // win without replacing it. IPv6 does the same with ::/1 and 8000::/1.
    EXPECT_TRUE(has(v4, "0.0.0.0/1") && has(v4, "128.0.0.0/1")) << nlohmann::json(v4);
    EXPECT_TRUE(has(v6, "::/1") && has(v6, "8000::/1")) << nlohmann::json(v6);
    EXPECT_EQ(route_get_device("1.0.0.1"), device);
    EXPECT_EQ(route_get_device("2001:db8::1"), device);
    // While the tunnel is up, resolv.conf holds exactly the text built for the plan's two DNS
    // servers.
    EXPECT_EQ(read_text(options_.dns.resolv_conf_path),
              ResolvConfDns::content_for({"198.18.0.2", "fd00:19::2"}));

    // Reset must undo every step, not only remove the device.
    platform.reset();
    EXPECT_TRUE(platform.clean());
    EXPECT_TRUE(tunnel_links().empty());
    EXPECT_TRUE(routes_through(device, "-4").empty());
    EXPECT_NE(route_get_device("1.0.0.1"), device);
    EXPECT_EQ(read_text(options_.dns.resolv_conf_path), kOriginalResolvConf);
    // Once restored, the backup file itself is removed.
    EXPECT_FALSE(std::filesystem::exists(options_.dns.backup_directory + "/resolv.conf.backup"));
    close(engine_fd);
  });
}

TEST_F(NetworkPlatformTest, ConflictingRouteFailsTheStepAndLeavesNothingBehind) {
  ASSERT_EQ(ns_->run("ip route add 128.0.0.0/1 dev lo"), 0);
  in_namespace([&] {
    LinuxNetworkPlatform platform(options_);
    try {
      platform.open_tun(test_plan());
      ADD_FAILURE() << "open_tun succeeded over a conflicting route";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.description(), "VPN 网络设置失败（route EEXIST）");
      EXPECT_EQ(error.code(), 3001);
      EXPECT_EQ(error.domain(), "com.halvoran.cloud.macos.quorcore");
    }
    // A failed step rolls back inside open_tun, leaving the platform clean without a reset.
    EXPECT_TRUE(platform.clean());
  });
  EXPECT_TRUE(tunnel_links().empty());
  nlohmann::json routes = ip_json(*ns_, "-4 route show");
  for (const auto& route : routes) EXPECT_NE(route.value("dst", ""), "0.0.0.0/1") << route;
  EXPECT_EQ(read_text(options_.dns.resolv_conf_path), kOriginalResolvConf);
}

// The host's own networks stay out of the tunnel: a tunnel subnet that holds
// the LAN's gateway or shares its addresses is refused before anything moves.
TEST_F(NetworkPlatformTest, TunnelNetworkOverlappingTheLanIsRefused) {
  // The veth pair gives the namespace an up interface standing in for the host's LAN. Each case
  // below sets its address.
  ASSERT_EQ(ns_->run("ip link add qvlan0 type veth peer name qvlan1 && ip link set qvlan0 up && ip link set qvlan1 up"), 0);
  struct Case {
    const char* lan;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"198.18.0.2/24", "VPN 网络设置失败（隧道网络 198.18.0.0/30 与本机网络 198.18.0.0/24 重叠）"},
      {"198.18.0.1/30", "VPN 网络设置失败（隧道网络 198.18.0.0/30 与本机网络 198.18.0.0/30 重叠）"},
      {"198.18.1.1/24", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lan);
    // The flush removes the previous case's address, so only this case's network is present.
    ASSERT_EQ(ns_->run(std::string("ip addr flush dev qvlan0 && ip addr add ") + c.lan + " dev qvlan0"), 0);
    in_namespace([&] {
      LinuxNetworkPlatform platform(options_);
      try {
        const int engine_fd = platform.open_tun(test_plan());
        ::close(engine_fd);
        EXPECT_EQ(c.refusal, nullptr) << "accepted a tunnel over the LAN";
      } catch (const PlatformError& error) {
        // An ASSERT inside the lambda returns from the lambda only, ending this case's checks on
        // the thread.
        ASSERT_NE(c.refusal, nullptr) << error.description();
        EXPECT_EQ(error.description(), c.refusal);
      }
      // Reset runs on both paths, so after a refusal it must also be harmless and leave the
      // platform clean.
      platform.reset();
      EXPECT_TRUE(platform.clean());
    });
    EXPECT_TRUE(tunnel_links().empty());
    EXPECT_EQ(read_text(options_.dns.resolv_conf_path), kOriginalResolvConf);
  }
}

// What the host's IPv6 settings make of the tunnel: a host that cannot carry
// IPv6 at all gets the tunnel with IPv4 alone; a host that has IPv6 on any of
// its interfaces keeps IPv6 required, so a tunnel device that cannot take its
// IPv6 address fails the set-up and leaves nothing behind.
TEST_F(NetworkPlatformTest, HostIpv6DecidesWhetherTheTunnelCarriesIpv6) {
  struct Case {
    const char* name;
    const char* sysctl;        // run in the namespace before the tunnel opens
    const char* refusal;       // empty: the tunnel comes up
    std::vector<std::string> addresses;
    bool ipv6_routes;
  };
  const Case cases[] = {
      {"ipv6 on", "", "", {"198.18.0.1/30", "fd00:19::1/126"}, true},
      {"ipv6 off for the whole host", "net.ipv6.conf.all.disable_ipv6=1", "", {"198.18.0.1/30"}, false},
      // New devices start without IPv6, the loopback keeps it: the host has IPv6.
      {"ipv6 off for new devices only", "net.ipv6.conf.default.disable_ipv6=1",
       "VPN 网络设置失败（address6 EACCES）", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // sysctl settings live in the namespace, so each case replaces ns_ with a new one. The old
    // namespace and its settings go away.
    ns_ = std::make_unique<NetNamespace>();
    if (*c.sysctl) {
      ASSERT_EQ(ns_->run(std::string("sysctl -qw ") + c.sysctl), 0);
    }
    in_namespace([&] {
      LinuxNetworkPlatform platform(options_);
      int engine_fd = -1;
      try {
        engine_fd = platform.open_tun(test_plan());
      } catch (const PlatformError& error) {
        EXPECT_EQ(error.description(), c.refusal);
        EXPECT_TRUE(platform.clean());
        // Returning ends the lambda for a refused case. The device and resolv.conf checks after it
        // still run.
        return;
      }
      EXPECT_STREQ(c.refusal, "") << "the tunnel came up";
      const std::string device = platform.interface_name();
      nlohmann::json link = ip_json(*ns_, "addr show dev " + device);
      ASSERT_TRUE(link.is_array() && link.size() == 1) << link;
      std::vector<std::string> addresses;
      for (const auto& info : link[0]["addr_info"]) {
        if (info.value("scope", "") == "link") continue;
        addresses.push_back(info.value("local", "") + "/" + std::to_string(info.value("prefixlen", 0)));
      }
      EXPECT_EQ(addresses, c.addresses);
      const std::vector<std::string> v4 = routes_through(device, "-4");
      EXPECT_TRUE(std::find(v4.begin(), v4.end(), "0.0.0.0/1") != v4.end()) << nlohmann::json(v4);
      const std::vector<std::string> v6 = routes_through(device, "-6");
      // Both split IPv6 routes appear when IPv6 is carried and neither appears when it is not,
      // hence a count of 2 or 0.
      const auto split6 = std::count_if(v6.begin(), v6.end(), [](const std::string& dst) {
        return dst == "::/1" || dst == "8000::/1";
      });
      EXPECT_EQ(split6, c.ipv6_routes ? 2 : 0) << nlohmann::json(v6);
      // IPv4 traffic goes through the tunnel in every case that comes up.
      EXPECT_EQ(route_get_device("1.0.0.1"), device);
      platform.reset();
      EXPECT_TRUE(platform.clean());
      close(engine_fd);
    });
    EXPECT_TRUE(tunnel_links().empty());
    EXPECT_EQ(read_text(options_.dns.resolv_conf_path), kOriginalResolvConf);
  }
}

TEST_F(NetworkPlatformTest, PlanValuesAreCheckedBeforeAnythingIsTouched) {
  struct Case {
    std::function<void(TunPlan&)> change;
    const char* description;
  };
  // Each change breaks one field: an unparsable address, a prefix of 0 or 33, an MTU of 0 or
  // 65536, and a DNS entry that is not an address.
  const Case cases[] = {
      {[](TunPlan& p) { p.ipv4_address = "not-an-address"; }, "VPN 网络设置失败（ipv4Address）"},
      {[](TunPlan& p) { p.ipv4_prefix = 0; }, "VPN 网络设置失败（ipv4Prefix）"},
      {[](TunPlan& p) { p.ipv4_prefix = 33; }, "VPN 网络设置失败（ipv4Prefix）"},
      {[](TunPlan& p) { p.mtu = 0; }, "VPN 网络设置失败（mtu）"},
      {[](TunPlan& p) { p.mtu = 65536; }, "VPN 网络设置失败（mtu）"},
      {[](TunPlan& p) { p.dns_servers = {"-servers"}; }, "VPN 网络设置失败（dnsServers）"},
  };
  in_namespace([&] {
    // One platform serves every case, so each refusal must leave it clean. Otherwise the next open
    // would be refused for an unfinished cleanup instead of for its own field.
    LinuxNetworkPlatform platform(options_);
    for (const Case& c : cases) {
      TunPlan plan = test_plan();
      c.change(plan);
      try {
        platform.open_tun(plan);
        ADD_FAILURE() << "accepted: " << c.description;
      } catch (const PlatformError& error) {
        EXPECT_EQ(error.description(), c.description);
      }
      EXPECT_TRUE(platform.clean());
    }
  });
  EXPECT_TRUE(tunnel_links().empty());
  EXPECT_EQ(read_text(options_.dns.resolv_conf_path), kOriginalResolvConf);
  // The backup folder never exists, which shows the values are checked before the DNS step saves
  // anything.
  EXPECT_FALSE(std::filesystem::exists(options_.dns.backup_directory));
}

// A reset that cannot confirm (here: the resolv.conf backup cannot be looked
// at, its folder being a file) leaves the state unclean, and the next open
// refuses until a reset confirms.
TEST_F(NetworkPlatformTest, UnconfirmedResetRefusesTheNextOpenUntilConfirmed) {
  options_.route_wait = std::chrono::milliseconds(300);
  const std::string backup = options_.dns.backup_directory + "/resolv.conf.backup";
  in_namespace([&] {
    LinuxNetworkPlatform platform(options_);
    int engine_fd = platform.open_tun(test_plan());
    close(engine_fd);
    // The backup's content is kept so it can be put back later, letting a reset confirm.
    const std::string saved = read_text(backup);
    // A plain file now takes the folder's name, so looking for the backup inside it fails.
    std::filesystem::remove_all(options_.dns.backup_directory);
    write_text(options_.dns.backup_directory, "");

    // The device is removed, but the DNS restore cannot be confirmed, so the platform stays
    // unclean.
    platform.reset();
    EXPECT_FALSE(platform.clean());
    EXPECT_TRUE(tunnel_links().empty());  // the device itself is gone
    try {
      platform.open_tun(test_plan());
      ADD_FAILURE() << "opened while the last reset is unconfirmed";
    } catch (const PlatformError& error) {
      // This refusal fails the open before it creates anything, as the empty link list after it
      // shows.
      EXPECT_EQ(error.description(), "上一次连接仍在清理，请稍后重试");
    }
    EXPECT_TRUE(tunnel_links().empty());

    // The folder and its backup are put back as they were, so the next reset can find and restore
    // the original file.
    std::filesystem::remove(options_.dns.backup_directory);
    std::filesystem::create_directory(options_.dns.backup_directory);
    write_text(backup, saved);
    engine_fd = platform.open_tun(test_plan());  // its own reset now confirms
    EXPECT_GE(engine_fd, 0);
    platform.reset();
    EXPECT_TRUE(platform.clean());
    close(engine_fd);
  });
  // The original text returns because the restored backup held it.
  EXPECT_EQ(read_text(options_.dns.resolv_conf_path), kOriginalResolvConf);
}

// TunFlow::open on its own creates a device and reports an errno-style value through error when it
// fails.
TEST_F(NetworkPlatformTest, TunFlowAfterCloseReadsAndWritesNothing) {
  in_namespace([&] {
    int error = 0;
    auto flow = TunFlow::open(&error);
    ASSERT_TRUE(flow) << error;
    EXPECT_EQ(flow->name().rfind("qvtun", 0), 0u);
    // Writing an empty batch succeeds while the flow is open.
    EXPECT_TRUE(flow->write_packets({}));
    // Closing the flow removes its device from the namespace.
    flow->close();
    EXPECT_TRUE(tunnel_links().empty());
    // 0x45 is IPv4 with a 20-byte header. The rest stays zero, since the write must fail before
    // the packet is looked at.
    uint8_t packet[20] = {0x45};
    const PacketView view[] = {{packet, PacketProtocol::ipv4}};
    // After close every write fails, even an empty one.
    EXPECT_FALSE(flow->write_packets(view));
    EXPECT_FALSE(flow->write_packets({}));
    bool called = false;
    // A read after close never calls the handler, and a second close is harmless.
    flow->read_packets([&called](std::span<const PacketView>) { called = true; });
    flow->close();
    EXPECT_FALSE(called);
  });
}

// The packet-flow bridge end to end: the namespace's kernel on one side of the
// TUN device, the test standing in for the engine on the socket pair.
TEST_F(NetworkPlatformTest, PacketsCrossBetweenTheNamespaceAndTheEngineEnd) {
  in_namespace([&] {
    LinuxNetworkPlatform platform(options_);
    int engine_fd = platform.open_tun(test_plan());
    ASSERT_GE(engine_fd, 0);

    // Namespace to engine: a UDP datagram routed into the tunnel.
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(9999);
    inet_pton(AF_INET, "203.0.113.7", &far.sin_addr);
    const char payload[] = "to-the-engine";
    // Each attempt sends a fresh datagram, then drains up to 16 packets from the engine end
    // without blocking. It stops early when nothing is waiting.
    bool seen = testing::eventually([&] {
      sendto(sender, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&far), sizeof(far));
      uint8_t packet[2048];
      // The offsets assume a 20-byte header with no options: version in the high nibble of byte 0,
      // protocol at byte 9, destination at 16, UDP payload at 28.
      for (int i = 0; i < 16; ++i) {
        ssize_t n = recv(engine_fd, packet, sizeof(packet), MSG_DONTWAIT);
        if (n <= 0) break;
        // IPv4, UDP, destination 203.0.113.7:9999, our payload after the 8-byte UDP header.
        if ((packet[0] >> 4) == 4 && packet[9] == IPPROTO_UDP && n >= 28 + static_cast<ssize_t>(sizeof(payload)) &&
            std::memcmp(packet + 16, &far.sin_addr, 4) == 0 &&
            std::memcmp(packet + 28, payload, sizeof(payload)) == 0) {
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen);
    close(sender);

    // Engine to namespace: an IPv4/UDP packet to a socket on the tunnel address.
    int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    inet_pton(AF_INET, "198.18.0.1", &local.sin_addr);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    const char reply[] = "from-the-engine";
    // 20 bytes of IPv4 header, 8 of UDP and the 16-byte reply including its NUL give 44. That fits
    // in the low byte of the total length at bytes 2 and 3.
    uint8_t packet[28 + sizeof(reply)] = {};
    packet[0] = 0x45;
    packet[2] = 0;
    packet[3] = sizeof(packet);
    // TTL 64. Fields not set stay zero.
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    inet_pton(AF_INET, "203.0.113.7", packet + 12);
    inet_pton(AF_INET, "198.18.0.1", packet + 16);
    // The header checksum is the one's complement of the sum of the ten 16-bit header words. It is
    // summed while bytes 10 and 11 are still zero, with carries folded back into the low 16 bits.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (packet[i] << 8) | packet[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    packet[10] = static_cast<uint8_t>(~sum >> 8);
    packet[11] = static_cast<uint8_t>(~sum);
    packet[20] = 0x27;  // source port 9999
    packet[21] = 0x0f;
    // Destination port 5353 is 0x14E9, written high byte first.
    packet[22] = 5353 >> 8;
    packet[23] = 5353 & 0xff;
    packet[25] = 8 + sizeof(reply);  // UDP length; checksum 0 (none) is valid for IPv4
    std::memcpy(packet + 28, reply, sizeof(reply));
    char got[64] = {};
    bool delivered = testing::eventually([&] {
      send(engine_fd, packet, sizeof(packet), MSG_DONTWAIT);
      // The reply is counted including its NUL, so a full delivery also makes the string
      // comparison below valid.
      return recv(receiver, got, sizeof(got), MSG_DONTWAIT) == static_cast<ssize_t>(sizeof(reply));
    });
    EXPECT_TRUE(delivered);
    EXPECT_STREQ(got, reply);
    close(receiver);

    // Reset runs before the engine end is closed, the same order as the first test.
    platform.reset();
    close(engine_fd);
  });
}

}  // namespace
}  // namespace qv::helper::platform::linux_net
