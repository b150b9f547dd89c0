// Storms of broken and unwanted packets written onto the TUN device inside
// the client namespace while TCP transfers run through the data plane: the
// transfers complete byte-exact, nothing is opened or admitted for the junk,
// and the data plane keeps running and serving. The packets come from
// storm.py (QV_STORM_SCRIPT).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dataplane_harness.h"

namespace qc::tun::testing {
namespace {

using qc::testing::run_command;

class PacketStorm : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_NETNS();
    char pattern[] = "/tmp/qv-storm-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override {
    run_command("[ -f " + dir_ + "/pids ] && xargs -r kill < " + dir_ + "/pids 2>/dev/null");
    if (!dir_.empty()) run_command("rm -rf " + dir_);
  }
  void background(const qc::testing::NetNamespace& ns, const std::string& command) {
    DataPlaneHarness::must(ns.run("(" + command + ") </dev/null >/dev/null 2>&1 & echo $! >> " + dir_ + "/pids"));
  }
  // An echo server on 10.77.0.1:7020 in the server namespace; the name of the
  // client namespace's TUN device.
  std::string serve_echo(DataPlaneHarness& h) {
    background(h.server(), "exec socat TCP-LISTEN:7020,bind=10.77.0.1,fork,reuseaddr EXEC:cat");
    EXPECT_TRUE(eventually([&] { return h.server().run("ss -ltn | grep -q ':7020 '") == 0; }, std::chrono::seconds(60)))
        << "the echo server never listened";
    std::string device;
    EXPECT_EQ(h.client().run("ip -o link show | grep -o 'qvtun[^:@]*' | head -n1 | tr -d '\\n'", &device), 0);
    return device;
  }
  bool exists(const std::string& name) { return run_command("test -e " + dir_ + "/" + name) == 0; }
  std::string sha256_of(const std::string& path) {
    std::string out;
    run_command("sha256sum " + path + " | cut -d' ' -f1", &out);
    return out;
  }
  std::string dir_;
};

TEST_F(PacketStorm, TransfersStayByteExactWhileJunkIsDroppedUnopened) {
  DataPlaneHarness h({});
  const std::string device = serve_echo(h);
  ASSERT_FALSE(device.empty());
  for (int i = 1; i <= 3; ++i)
    run_command("head -c 12000000 /dev/urandom > " + dir_ + "/in" + std::to_string(i));

  // 60,000 packets, paced to some tens of thousands a second: the storm covers the transfers.
  background(h.client(), std::string("exec python3 ") + QV_STORM_SCRIPT + " junk " + device + " 60000 " + dir_ +
                             "/storm-ready");
  ASSERT_TRUE(eventually([&] { return exists("storm-ready"); }, std::chrono::seconds(60)));
  const int opened_before = h.protector().calls.load();
  std::string transfers = "for i in 1 2 3; do socat -t 120 -T 120 - TCP:10.77.0.1:7020 < " + dir_ + "/in$i > " + dir_ +
                          "/out$i & done; wait";
  EXPECT_EQ(h.client().run(transfers), 0);
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(sha256_of(dir_ + "/out" + n), sha256_of(dir_ + "/in" + n)) << "transfer " << n;
  }
  // Let the storm end (bounded), then check nothing was opened for it.
  // (The bracket keeps pgrep from matching the shell that runs it.)
  eventually([&] { return h.client().run("pgrep -f '[s]torm.py junk " + device + "' >/dev/null") != 0; },
             std::chrono::seconds(90));
  EXPECT_EQ(h.protector().calls.load(), opened_before + 3);  // the three transfers only
  const auto counters = h.counters();
  EXPECT_EQ(counters.tcp_session_failures, 0u);
  EXPECT_EQ(counters.tcp_admission_drops, 0u);
  EXPECT_EQ(counters.data_plane_restarts, 0u);
  // Still serving: one more exchange after the storm.
  std::string out;
  EXPECT_EQ(h.client().run("echo after | socat -t 5 -T 20 - TCP:10.77.0.1:7020", &out), 0);
  EXPECT_EQ(out, "after\n");
  EXPECT_EQ(h.stop(), "ok");
}

// Unpaced floods, round after round, while transfers run: junk mixed with
// handshakes that confuse the stack (a second SYN of a half-open 4-tuple with
// another sequence number, a stray ACK). A flood once left the stack resending
// one ACK without end, so that nothing from the tunnel was read again while
// the data plane still counted as running; this takes enough rounds to catch
// a wedge that comes one time in eight. After every round the data plane must
// both report running and serve a fresh connection: running while it serves
// nothing fails here.
TEST_F(PacketStorm, UnpacedFloodRoundsNeverWedgeTheDataPlane) {
  DataPlaneHarness h({});
  const std::string device = serve_echo(h);
  ASSERT_FALSE(device.empty());
  for (int i = 1; i <= 3; ++i)
    run_command("head -c 2000000 /dev/urandom > " + dir_ + "/in" + std::to_string(i));
  constexpr int kRounds = 24;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    background(h.client(), std::string("exec python3 ") + QV_STORM_SCRIPT + " flood " + device + " " + r + " " + dir_ +
                               "/ready" + r + " " + dir_ + "/stop" + r);
    ASSERT_TRUE(eventually([&] { return exists("ready" + r); }, std::chrono::seconds(60))) << "the flood never began";
    const std::string transfers = "for i in 1 2 3; do socat -t 120 -T 120 - TCP:10.77.0.1:7020 < " + dir_ +
                                  "/in$i > " + dir_ + "/out$i & done; wait";
    EXPECT_EQ(h.client().run(transfers), 0);
    run_command("touch " + dir_ + "/stop" + r);
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_EQ(sha256_of(dir_ + "/out" + n), sha256_of(dir_ + "/in" + n)) << "transfer " << n;
    }
    EXPECT_TRUE(eventually([&] { return h.client().run("pgrep -f '[s]torm.py flood " + device + " " + r + " ' >/dev/null") != 0; },
                           std::chrono::seconds(60)))
        << "the flood never ended";
    // Reports running: the descriptor loop has not ended, nothing recorded a failure.
    EXPECT_EQ(h.ended_within(std::chrono::milliseconds(0)), std::nullopt);
    const auto counters = h.counters();
    EXPECT_EQ(counters.data_plane_failure, std::nullopt);
    EXPECT_EQ(counters.data_plane_restarts, 0u);
    // And serves: a fresh connection is answered.
    std::string out;
    EXPECT_EQ(h.client().run("echo round " + r + " | socat -t 5 -T 20 - TCP:10.77.0.1:7020", &out), 0);
    EXPECT_EQ(out, "round " + r + "\n");
    if (::testing::Test::HasFailure()) break;  // a wedged data plane fails every later round the same way
  }
  EXPECT_EQ(h.stop(), "ok");
}

}  // namespace
}  // namespace qc::tun::testing
