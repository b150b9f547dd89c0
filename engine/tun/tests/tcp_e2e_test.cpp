// Kernel TCP clients in a namespace reach servers in another namespace only
// through the TUN device, the data plane and its protected direct sockets.
#include <gtest/gtest.h>

#include <string>

#include "dataplane_harness.h"

namespace qc::tun::testing {
namespace {

using qc::testing::run_command;

std::string sha256_of(const std::string& path, const qc::testing::NetNamespace* ns = nullptr) {
  std::string out;
  const std::string command = "sha256sum " + path + " | cut -d' ' -f1";
  if (ns) ns->run(command, &out); else run_command(command, &out);
  return out;
}

class TcpDataPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_NETNS();
    char pattern[] = "/tmp/qv-tun-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (!dir_.empty()) run_command("rm -rf " + dir_);
  }
  // A background process in `ns`, stopped by stop_servers. Its output goes
  // nowhere: a process holding the command's pipe would block run() until it ends.
  void background(const qc::testing::NetNamespace& ns, const std::string& command) {
    DataPlaneHarness::must(ns.run("(" + command + ") </dev/null >/dev/null 2>&1 & echo $! >> " + dir_ + "/pids"));
  }
  void serve(DataPlaneHarness& h, const std::string& command) { background(h.server(), command); }
  void stop_servers() { run_command("[ -f " + dir_ + "/pids ] && xargs -r kill < " + dir_ + "/pids; rm -f " + dir_ + "/pids"); }
  bool listening(DataPlaneHarness& h, int port) {
    // Generous: on a loaded machine an interpreter-based server can take many seconds to start.
    return eventually([&] { return h.server().run("ss -ltn | grep -q ':" + std::to_string(port) + " '") == 0; },
                      std::chrono::seconds(60));
  }
  std::string dir_;
};

TEST_F(TcpDataPlane, CurlDownloadAndEchoWithHalfCloseAreByteExact) {
  DataPlaneHarness h({});
  run_command("head -c 3000000 /dev/urandom > " + dir_ + "/file.bin");
  serve(h, "cd " + dir_ + " && exec python3 -m http.server --bind 10.77.0.1 8080");
  serve(h, "exec socat TCP-LISTEN:7007,bind=10.77.0.1,fork,reuseaddr EXEC:cat");
  ASSERT_TRUE(listening(h, 8080));
  ASSERT_TRUE(listening(h, 7007));

  EXPECT_EQ(h.client().run("curl -sS --max-time 20 -o " + dir_ + "/got.bin http://10.77.0.1:8080/file.bin"), 0);
  EXPECT_EQ(sha256_of(dir_ + "/got.bin"), sha256_of(dir_ + "/file.bin"));

  // socat half-closes after the file; the echo server sees the end, answers all, and closes.
  EXPECT_EQ(h.client().run("socat -t 10 -T 20 - TCP:10.77.0.1:7007 < " + dir_ + "/file.bin > " + dir_ + "/echo.bin"), 0);
  EXPECT_EQ(sha256_of(dir_ + "/echo.bin"), sha256_of(dir_ + "/file.bin"));
  stop_servers();

  const auto counters = h.counters();
  EXPECT_EQ(counters.tcp_session_failures, 0u);
  EXPECT_EQ(counters.tcp_admission_drops, 0u);
  EXPECT_GE(h.protector().calls.load(), 2);
  EXPECT_EQ(h.stop(), "ok");
}

// iperf3 with four parallel flows, each way, carrying 64 MiB together.
// (iperf3 ends a test once the sender has written its bytes, with data still
// in flight, so its byte counts are no exactness check; curl and socat are.
// The count is far above what the client's socket buffers, the data plane's
// and the server's can hold together (under 5 MiB, with each socket's buffers
// set to 256 KiB by -w), so the sender cannot finish before most of it has
// arrived, however slow the machine: no run time to guess.)
TEST_F(TcpDataPlane, Iperf3ParallelFlowsBothWays) {
  DataPlaneHarness h({});
  const std::string received =
      " | python3 -c 'import json,sys; print(json.load(sys.stdin)[\"end\"][\"sum_received\"][\"bytes\"])'";
  for (const std::string reverse : {"", " -R"}) {
    SCOPED_TRACE("iperf3" + reverse);
    serve(h, "exec iperf3 -s -1 -B 10.77.0.1 -p 5202");
    ASSERT_TRUE(listening(h, 5202));
    std::string out;
    ASSERT_EQ(h.client().run("iperf3 -J -P 4 -n 64M -w 256K -c 10.77.0.1 -p 5202" + reverse + received, &out), 0) << out;
    EXPECT_GE(std::stoull(out), 32ull << 20);
    ASSERT_TRUE(eventually([&] { return h.server().run("ss -ltn | grep -q ':5202 '") != 0; }));
  }
  // A control connection and four flows per run, each over its own protected socket.
  EXPECT_EQ(h.protector().calls.load(), 10);
  const auto counters = h.counters();
  EXPECT_EQ(counters.tcp_idle_expirations, 0u);
  EXPECT_EQ(counters.tcp_admission_drops, 0u);
  EXPECT_EQ(counters.data_plane_restarts, 0u);
  EXPECT_EQ(h.stop(), "ok");
}

TEST_F(TcpDataPlane, OpeningFailuresAreCountedWithTheirText) {
  DataPlaneHarness h({});
  // Nothing listens on 10.77.0.1:9: the server namespace refuses the connect.
  EXPECT_NE(h.client().run("curl -sS --max-time 5 http://10.77.0.1:9/ -o /dev/null 2>/dev/null"), 0);
  ASSERT_TRUE(eventually([&] { return h.counters().tcp_session_failures == 1; }));
  EXPECT_EQ(h.counters().last_tcp_session_error, "direct socket connection failed");

  h.protector().refuse = true;
  EXPECT_NE(h.client().run("curl -sS --max-time 5 http://10.77.0.1:9/ -o /dev/null 2>/dev/null"), 0);
  ASSERT_TRUE(eventually([&] { return h.counters().tcp_session_failures == 2; }));
  EXPECT_EQ(h.counters().last_tcp_session_error, "direct socket protection failed");
}

TEST_F(TcpDataPlane, QuietConnectionExpiresAsIdle) {
  auto options = DataPlaneHarness::Options{};
  options.config.tcp_idle_timeout = std::chrono::milliseconds(500);
  DataPlaneHarness h(options);
  serve(h, "exec socat TCP-LISTEN:7008,bind=10.77.0.1,reuseaddr EXEC:'sleep 30'");
  ASSERT_TRUE(listening(h, 7008));
  // Neither side says anything; the relay gives up after the idle time and
  // the client sees its connection end (long before its own 10 s limit).
  EXPECT_NE(h.client().run("timeout 10 nc -d 10.77.0.1 7008 >/dev/null"), 124);
  ASSERT_TRUE(eventually([&] { return h.counters().tcp_idle_expirations == 1; }));
  EXPECT_EQ(h.counters().tcp_session_failures, 0u);
  stop_servers();
}

// Traffic in one direction only keeps the connection alive past the idle time.
TEST_F(TcpDataPlane, OneWayTrafficIsNotIdle) {
  auto options = DataPlaneHarness::Options{};
  options.config.tcp_idle_timeout = std::chrono::seconds(1);
  DataPlaneHarness h(options);
  // Twelve lines 0.15 s apart: 1.8 s in all, no gap near the idle time.
  const std::string talk = "for i in $(seq 12); do echo line$i; sleep 0.15; done";
  serve(h, "exec socat TCP-LISTEN:7012,bind=10.77.0.1,reuseaddr SYSTEM:'cat > " + dir_ + "/up.txt'");
  serve(h, "exec socat TCP-LISTEN:7013,bind=10.77.0.1,reuseaddr SYSTEM:'" + talk + "'");
  ASSERT_TRUE(listening(h, 7012));
  ASSERT_TRUE(listening(h, 7013));

  EXPECT_EQ(h.client().run("(" + talk + ") | timeout 20 nc -N 10.77.0.1 7012"), 0);
  std::string down;
  EXPECT_EQ(h.client().run("timeout 20 nc -d 10.77.0.1 7013", &down), 0);
  std::string expected;
  for (int i = 1; i <= 12; ++i) expected += "line" + std::to_string(i) + "\n";
  EXPECT_EQ(down, expected);
  ASSERT_TRUE(eventually([&] { return run_command("cat " + dir_ + "/up.txt", &down) == 0 && down == expected; }));
  const auto counters = h.counters();
  EXPECT_EQ(counters.tcp_idle_expirations, 0u);
  EXPECT_EQ(counters.tcp_session_failures, 0u);
  stop_servers();
}

TEST_F(TcpDataPlane, ServerResetEndsTheRelayAsAFailure) {
  DataPlaneHarness h({});
  // Accepts, then closes with a reset (linger 0) after reading a line.
  serve(h, "exec python3 -c \"import socket,struct\ns=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
           "s.bind(('10.77.0.1',7009));s.listen()\nwhile True:\n c,_=s.accept();c.recv(100)\n"
           " c.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0));c.close()\"");
  ASSERT_TRUE(listening(h, 7009));
  EXPECT_NE(h.client().run("echo hello | timeout 10 socat -t 5 - TCP:10.77.0.1:7009 2>/dev/null | grep -q ."), 0);
  ASSERT_TRUE(eventually([&] { return h.counters().tcp_session_failures == 1; }));
  EXPECT_EQ(h.counters().last_tcp_session_error, "TCP relay failed");
  stop_servers();
}

TEST_F(TcpDataPlane, AdmissionBoundDropsNewSynsAndCountsThem) {
  auto options = DataPlaneHarness::Options{};
  options.config.max_tcp_sessions = 2;
  // Nobody quiet long enough to give way, however slow the machine is.
  options.faults = std::make_shared<DataPlaneFaults>();
  options.faults->quiet_before_eviction = std::chrono::hours(1);
  DataPlaneHarness h(options);
  serve(h, "exec socat TCP-LISTEN:7010,bind=10.77.0.1,fork,reuseaddr EXEC:'sleep 30'");
  ASSERT_TRUE(listening(h, 7010));
  // Two connections hold both slots and neither may give way yet; a third cannot get through.
  background(h.client(), "exec nc -d 10.77.0.1 7010");
  background(h.client(), "exec nc -d 10.77.0.1 7010");
  ASSERT_TRUE(eventually([&] { return h.protector().calls.load() == 2; }));
  EXPECT_NE(h.client().run("nc -z -w 2 10.77.0.1 7010"), 0);
  EXPECT_GE(h.counters().tcp_admission_drops, 1u);
  EXPECT_EQ(h.protector().calls.load(), 2);
  // The held connections are still there, neither expired nor failed.
  const auto counters = h.counters();
  EXPECT_EQ(counters.tcp_idle_expirations, 0u);
  EXPECT_EQ(counters.tcp_session_failures, 0u);
  stop_servers();
}

std::shared_ptr<DataPlaneFaults> faults_in_tcp_stack(int count) {
  auto faults = std::make_shared<DataPlaneFaults>();
  faults->backoff_unit = std::chrono::milliseconds(10);
  auto left = std::make_shared<std::atomic<int>>(count);
  faults->task_started = [left](const std::string& task) {
    if (task == "TCP stack" && left->fetch_sub(1) > 0) throw std::runtime_error("injected fault");
  };
  return faults;
}

TEST_F(TcpDataPlane, TaskFaultIsRecordedAndTheDataPlaneRebuiltAtOnce) {
  auto options = DataPlaneHarness::Options{};
  options.faults = faults_in_tcp_stack(1);
  DataPlaneHarness h(options);
  ASSERT_TRUE(eventually([&] { return h.counters().data_plane_restarts == 1; }));
  EXPECT_EQ(h.counters().data_plane_failure, "TCP stack panicked: injected fault");
  // The rebuilt data plane carries traffic.
  serve(h, "exec socat TCP-LISTEN:7011,bind=10.77.0.1,fork,reuseaddr EXEC:cat");
  ASSERT_TRUE(listening(h, 7011));
  std::string out;
  EXPECT_EQ(h.client().run("echo rebuilt | socat -t 5 -T 10 - TCP:10.77.0.1:7011", &out), 0);
  EXPECT_EQ(out, "rebuilt\n");
  stop_servers();
  EXPECT_EQ(h.stop(), "ok");
}

TEST_F(TcpDataPlane, SixthFailureWithinTheWindowFailsTheConnectionAtOnce) {
  auto options = DataPlaneHarness::Options{};
  options.faults = faults_in_tcp_stack(1000);
  const auto started = std::chrono::steady_clock::now();
  DataPlaneHarness h(options);
  // No packet moves, yet the descriptor loop ends as soon as supervision gives up.
  EXPECT_EQ(h.ended_within(std::chrono::seconds(10)), "TUN runtime has failed");
  // Rebuilds waited 0, 1, 2, 4 and 8 back-off units.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  const auto counters = h.counters();
  EXPECT_EQ(counters.data_plane_restarts, 5u);
  EXPECT_EQ(counters.data_plane_failure, "TCP stack panicked: injected fault");
}

}  // namespace
}  // namespace qc::tun::testing
