// The binder's decisions from hand-made paths: which interface is physical,
// what the history and the change reports say, how waiting and binding fail.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "helper/platform/linux/linux_socket_binder.h"
#include "helper/platform/platform_error.h"

namespace qv::helper::platform::linux_net {
namespace {

using Type = InterfaceType;

// Builds a satisfied path. available lists the interfaces, used_types the types marked in use, and
// expensive is the only other flag set.
NetworkPath path_of(std::vector<PathInterface> available, std::vector<Type> used, bool expensive = false) {
  NetworkPath path;
  path.status = PathStatus::satisfied;
  path.available = std::move(available);
  path.used_types = std::move(used);
  path.expensive = expensive;
  return path;
}

InterfaceAddress address(const std::string& name, const std::string& text) {
  InterfaceAddress entry;
  entry.interface_name = name;
  entry.family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
  inet_pton(entry.family, text.c_str(), entry.bytes);
  return entry;
}

// Rules shown by the cases: a physical interface whose type is in use wins even when listed later.
// With none in use, an expensive path prefers cellular and a cheap one prefers wifi over cellular.
// Loopback and other never count as physical, and a path with only those yields nothing.
TEST(PhysicalInterfaceChoice, FollowsTheTypeOrders) {
  const PathInterface wifi{"wlan0", 3, Type::wifi};
  const PathInterface wired{"eth0", 2, Type::wired_ethernet};
  const PathInterface cellular{"wwan0", 4, Type::cellular};
  const PathInterface tunnel{"qvtun3", 9, Type::other};
  const PathInterface loopback{"lo", 1, Type::loopback};
  struct Case {
    const char* name;
    NetworkPath path;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"wifi in use beats ethernet", path_of({wired, wifi}, {Type::wifi}), "wlan0"},
      {"none in use, cheap: ethernet over tunnel", path_of({tunnel, wired}, {Type::other}), "eth0"},
      {"none in use, expensive: cellular first", path_of({wifi, cellular}, {}, true), "wwan0"},
      {"none in use, cheap: wifi first", path_of({cellular, wifi}, {}), "wlan0"},
      {"only loopback and tunnel", path_of({loopback, tunnel}, {Type::other}), std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<PathInterface> chosen = choose_physical_interface(c.path);
    // Compares names, with no choice mapped to nullopt, so a mismatch prints the case name.
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->name) : std::nullopt, c.chosen) << c.name;
  }
}

TEST(NetworkAddresses, IPv4SortedElseIPv6Slash64Prefixes) {
  const std::vector<InterfaceAddress> all = {
      address("eth0", "192.0.2.20"),  address("eth0", "192.0.2.3"),   address("eth0", "2001:db8::1"),
      address("wlan0", "2001:db8:0:a1::5"), address("wlan0", "fe80::1"), address("wlan0", "2001:db8:0:a1::6"),
      address("wlan0", "2001:db8:0:2::1"),
  };
  EXPECT_EQ(network_addresses(all, "eth0"), (std::vector<std::string>{"192.0.2.20", "192.0.2.3"}));
  EXPECT_EQ(network_addresses(all, "wlan0"),
            (std::vector<std::string>{"20010db800000002/64", "20010db8000000a1/64"}));
  EXPECT_TRUE(network_addresses(all, "missing").empty());
}

// A binder driven by hand-made paths, with addresses the test controls.
class BinderTest : public ::testing::Test {
 protected:
  // The binder reads addresses through this callback. The lambda returns a copy of addresses_
  // taken under lock_, so set_addresses from the test thread cannot race with it.
  BinderTest()
      : binder_([this] {
          std::lock_guard guard(lock_);
          return addresses_;
        }) {}

  void set_addresses(std::vector<InterfaceAddress> addresses) {
    std::lock_guard guard(lock_);
    addresses_ = std::move(addresses);
  }

  std::mutex lock_;
  std::vector<InterfaceAddress> addresses_;
  // Declared last, so it is constructed after, and destroyed before, the lock_ and addresses_ its
  // callback reads.
  LinuxSocketBinder binder_;
};

const PathInterface kWifi{"wlan0", 3, Type::wifi};
const PathInterface kWired{"eth0", 2, Type::wired_ethernet};

TEST_F(BinderTest, HistoryGrowsOnlyOnNewSignaturesAndKeeps64) {
  // Without a monitor, the paths reach the binder only through the test's update calls.
  binder_.start_without_monitor();
  binder_.update(path_of({kWifi}, {Type::wifi}));
  // An identical path has the same signature and adds no history entry, hence a size of 1.
  binder_.update(path_of({kWifi}, {Type::wifi}));
  nlohmann::json diagnostics = binder_.diagnostics();
  ASSERT_EQ(diagnostics["transitionHistory"].size(), 1u);
  const nlohmann::json& entry = diagnostics["transitionHistory"][0];
  EXPECT_EQ(entry["event"], "available");
  EXPECT_EQ(entry["status"], "satisfied");
  EXPECT_EQ(entry["interfaceName"], "wlan0");
  EXPECT_EQ(entry["interfaceIndex"], 3);
  EXPECT_EQ(entry["interfaceType"], "wifi");
  EXPECT_EQ(entry["isExpensive"], false);
  EXPECT_EQ(entry["isConstrained"], false);
  // atMs is a wall-clock time in milliseconds, not a counter starting from zero.
  EXPECT_GT(entry["atMs"].get<int64_t>(), 1'600'000'000'000);
  EXPECT_EQ(diagnostics["interfaceName"], "wlan0");
  EXPECT_EQ(diagnostics["interfaceIndex"], 3);

  // 64 more distinct transitions: the first entry falls out.
  for (uint32_t i = 0; i < 64; ++i) {
    // Each pass uses a new name and index, so every update is a new signature. 1 + 64 entries
    // against a limit of 64 drops the wlan0 entry, leaving eth0 first and eth63 last.
    binder_.update(path_of({{"eth" + std::to_string(i), 100 + i, Type::wired_ethernet}}, {Type::wired_ethernet}));
  }
  diagnostics = binder_.diagnostics();
  ASSERT_EQ(diagnostics["transitionHistory"].size(), kTransitionHistoryLimit);
  EXPECT_EQ(diagnostics["transitionHistory"][0]["interfaceName"], "eth0");
  EXPECT_EQ(diagnostics["transitionHistory"][63]["interfaceName"], "eth63");
}

TEST_F(BinderTest, PathFailuresAreRecordedAndKeepTheLastInterface) {
  binder_.start_without_monitor();
  NetworkPath only_virtual = path_of({{"lo", 1, Type::loopback}, {"qvtun3", 9, Type::other}}, {Type::other});
  binder_.update(only_virtual);
  nlohmann::json diagnostics = binder_.diagnostics();
  // The failure text lists each available device as name:type, in the order the path gives them.
  EXPECT_EQ(diagnostics["lastFailure"], "no physical interface in [lo:loopback,qvtun3:other]");
  EXPECT_EQ(diagnostics["transitionHistory"][0]["event"], "no_physical_interface");
  EXPECT_EQ(diagnostics["transitionHistory"][0]["interfaceType"], "none");
  // With no physical interface chosen, the index reads 0 and the entry type reads "none".
  EXPECT_EQ(diagnostics["interfaceIndex"], 0);

  binder_.update(path_of({kWired}, {Type::wired_ethernet}));
  NetworkPath down;
  down.status = PathStatus::unsatisfied;
  binder_.update(down);
  diagnostics = binder_.diagnostics();
  // After an interface was chosen, failures no longer overwrite lastFailure and the interface stays.
  EXPECT_EQ(diagnostics["lastFailure"], "");
  EXPECT_EQ(diagnostics["interfaceName"], "eth0");
  // Even though lastFailure is left alone, the unsatisfied path still adds its own history entry.
  EXPECT_EQ(diagnostics["transitionHistory"].back()["event"], "unavailable");
  EXPECT_EQ(diagnostics["transitionHistory"].back()["status"], "unsatisfied");
}

TEST_F(BinderTest, ChangesAreReportedOnceListeningAndOnlyWhenTheNetworkDiffers) {
  int reports = 0;
  binder_.start_without_monitor();
  set_addresses({address("wlan0", "192.0.2.10"), address("eth0", "192.0.2.20")});
  // The first interface found is not a change, since there was no earlier network to compare with.
  binder_.update(path_of({kWifi, kWired}, {Type::wifi}));
  // Before listening: a move to Ethernet is not reported ...
  binder_.update(path_of({kWired}, {Type::wired_ethernet}));
  EXPECT_EQ(binder_.diagnostics()["networkChangesReported"], 0);
  // ... but listening starts with it.
  EXPECT_TRUE(binder_.begin_reporting([&reports] { ++reports; }));
  EXPECT_EQ(binder_.diagnostics()["networkChangesReported"], 1);

  struct Step {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    int reports_after;
  };
  // A network is compared by its IPv4 addresses when it has any, else by its IPv6 /64 prefixes. So
  // 2001:db8::1 added beside IPv4 changes nothing, dropping IPv4 does, and ::99 keeps the
  // 2001:db8:0:0 prefix. Only 0:1::99 starts a new one.
  const Step steps[] = {
      {"same network again", {address("eth0", "192.0.2.20")}, 0},
      {"IPv4 address changed", {address("eth0", "192.0.2.21")}, 1},
      {"IPv6 added beside IPv4 counts nothing", {address("eth0", "192.0.2.21"), address("eth0", "2001:db8::1")}, 1},
      {"IPv6 only now", {address("eth0", "2001:db8::1")}, 2},
      {"interface half of IPv6 changed", {address("eth0", "2001:db8::99")}, 2},
      {"IPv6 prefix changed", {address("eth0", "2001:db8:0:1::99")}, 3},
  };
  for (const Step& step : steps) {
    set_addresses(step.addresses);
    // The path is identical every time, so each report comes from the address comparison alone.
    binder_.update(path_of({kWired}, {Type::wired_ethernet}));
    EXPECT_EQ(reports, step.reports_after) << step.name;
  }
  EXPECT_EQ(binder_.diagnostics()["networkChangesReported"], 4);  // 1 at listening + 3
}

TEST_F(BinderTest, WaitingFailsWithTheLastPathProblemOrWhenStopped) {
  binder_.start_without_monitor();
  NetworkPath down;
  down.status = PathStatus::unsatisfied;
  binder_.update(down);
  try {
    // After an unsatisfied path, the timeout message ends with the path status; the code and
    // domain are also fixed.
    binder_.wait_until_ready(std::chrono::milliseconds(50));
    ADD_FAILURE() << "ready without an interface";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.description(), "QuorCore 等待物理网络接口超时（path status=unsatisfied）");
    EXPECT_EQ(error.code(), 2003);
    EXPECT_EQ(error.domain(), "com.halvoran.quorvelin.quorcore.socket-binding");
  }

  // A waiter is woken by stop and fails without waiting out its time.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // stop is called from another thread while the main thread waits.
    binder_.stop();
  });
  try {
    // With a 600 s limit, only stop can end this wait in time. The message differs from the
    // timeout message.
    binder_.wait_until_ready(std::chrono::seconds(600));
    ADD_FAILURE() << "ready after stop";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.description(), "QuorCore 没有可用的物理网络接口");
  }
  stopper.join();
}

TEST_F(BinderTest, TimeoutWithoutAnyRecordedProblemHasNoSuffix) {
  binder_.start_without_monitor();
  try {
    // No path was ever given, so the timeout message has no parenthesised problem.
    binder_.wait_until_ready(std::chrono::milliseconds(20));
    ADD_FAILURE();
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.description(), "QuorCore 等待物理网络接口超时");
  }
}

TEST_F(BinderTest, ReadyBinderReturnsAtOnce) {
  binder_.start_without_monitor();
  binder_.update(path_of({kWired}, {Type::wired_ethernet}));
  EXPECT_NO_THROW(binder_.wait_until_ready(std::chrono::seconds(600)));
  // A second call also returns at once, because readiness stays once an interface is chosen.
  EXPECT_NO_THROW(binder_.wait_until_ready(std::chrono::seconds(600)));
}

TEST_F(BinderTest, BindFailuresAreCountedWithTheirText) {
  int unix_socket = socket(AF_UNIX, SOCK_DGRAM, 0);
  struct Case {
    const char* name;
    int fd;
    bool ready;
    const char* failure;
  };
  // The cases run in order against one binder, and each adds one failure. The first runs before
  // any update, so the binder has no interface yet. The descriptor 1'000'000 is not open, so
  // getsockname fails with EBADF, which is 9.
  const Case cases[] = {
      {"before any interface", unix_socket, false, "physical interface unavailable"},
      {"negative descriptor", -1, true, "invalid socket fd"},
      {"local socket", unix_socket, true, "unsupported socket family=1"},
      {"closed descriptor", 1'000'000, true, "getsockname errno=9"},
  };
  binder_.start_without_monitor();
  uint64_t failed = 0;
  for (const Case& c : cases) {
    // Once an interface is chosen, the later cases fail for reasons in the descriptor itself.
    if (c.ready) binder_.update(path_of({kWired}, {Type::wired_ethernet}));
    EXPECT_FALSE(binder_.bind(c.fd)) << c.name;
    nlohmann::json diagnostics = binder_.diagnostics();
    EXPECT_EQ(diagnostics["lastFailure"], c.failure) << c.name;
    EXPECT_EQ(diagnostics["failedBindings"], ++failed) << c.name;
    EXPECT_EQ(diagnostics["successfulBindings"], 0);
  }
  close(unix_socket);

  // The engine's callback: a null context answers 0 and counts nothing.
  EXPECT_EQ(socket_binding_callback(3, nullptr), 0);
  // The null-context call above returns before any binder is reached. So only this -1 adds a
  // failure, giving failed + 1 = 5.
  EXPECT_EQ(socket_binding_callback(-1, static_cast<SocketBinder*>(&binder_)), 0);
  EXPECT_EQ(binder_.diagnostics()["failedBindings"], failed + 1);
}

TEST_F(BinderTest, StoppedBinderBindsNothingAndReportsNothing) {
  int reports = 0;
  binder_.start_without_monitor();
  binder_.update(path_of({kWired}, {Type::wired_ethernet}));
  // After stop, begin_reporting refuses, later paths report nothing, and bind fails as if no
  // interface had been chosen, even though eth0 was.
  binder_.stop();
  EXPECT_FALSE(binder_.begin_reporting([&reports] { ++reports; }));
  binder_.update(path_of({kWifi}, {Type::wifi}));
  EXPECT_EQ(reports, 0);
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_FALSE(binder_.bind(udp));
  close(udp);
  EXPECT_EQ(binder_.diagnostics()["lastFailure"], "physical interface unavailable");
}

}  // namespace
}  // namespace qv::helper::platform::linux_net
