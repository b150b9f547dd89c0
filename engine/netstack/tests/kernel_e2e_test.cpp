// The netstack against the Linux kernel's TCP: kernel clients in a test namespace reach
// the stack through a real TUN device.
#include <chrono>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <future>
#include <memory>

#include "kernel_peer.h"
#include "netns/netns.h"
#include "netns/stack_driver.h"

namespace qc::netstack {
namespace {
using namespace std::chrono_literals;
using qc::testing::DriverOptions;
using qc::testing::NetnsTun;
using qc::testing::StackDriver;
using test::kernel_connect;
using test::pattern_hash;
using test::read_all;
using test::send_pattern;

// The stack's addresses as the kernel clients dial them; RealToolsAsClients spells the same
// literals inside its shell commands, so a change here has to be made there too.
const char* kV4 = "198.18.0.9";
const char* kV6 = "2001:db8::9";

// Each test gets a fresh namespace with its TUN device, but no stack until start() is called, so a
// test can set DriverOptions first; tests that restart with other options reset driver_ before
// calling start() again, so the old driver is gone before the new one opens the same device.
class KernelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here means tun_ stays null and the test body never runs.
    if (auto why = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *why;
    tun_ = std::make_unique<NetnsTun>();
  }
  void start(DriverOptions o = {}) { driver_ = std::make_unique<StackDriver>(tun_->fd(), o); }
  // Runs fn inside the namespace and returns its result.
  template <class F>
  auto in_ns(F fn) {
    using R = decltype(fn());
    std::promise<R> p;
    tun_->ns().enter_and_call([&] { p.set_value(fn()); });
    return p.get_future().get();
  }
  // n counts every flow the driver has finished so far, not just new ones; on timeout the failure
  // is recorded but the finished list is still returned, so the checks after it can report what
  // did arrive.
  std::vector<qc::testing::FlowResult> wait_flows(size_t n) {
    EXPECT_TRUE(driver_->wait_finished(n, 30s)) << "connections still open: " << driver_->live_connections();
    return driver_->finished();
  }

  // Uploads n bytes into the sink and downloads n from the source (source_bytes must be n);
  // both must arrive byte-exact.
  void transfer_both_ways(const char* ip, uint64_t n) {
    // Flows finished by earlier calls are skipped by starting the checks at this index and waiting
    // for two more.
    const size_t before = driver_->finished().size();
    const bool sent = in_ns([&] {
      const int fd = kernel_connect(ip, 9);
      if (fd < 0) return false;
      const bool ok = send_pattern(fd, n);
      // The FIN tells the sink the upload is over; read_all returns only once the stack closes its
      // side too, and rest.error is 0 only for that clean end.
      shutdown(fd, SHUT_WR);
      const auto rest = read_all(fd);
      close(fd);
      return ok && rest.error == 0;
    });
    EXPECT_TRUE(sent);
    // Port 19 is the source; it sends DriverOptions::source_bytes, which is why that option must
    // equal n.
    const auto got = in_ns([&] {
      const int fd = kernel_connect(ip, 19);
      // An error of -1 marks a failed connect, apart from any errno that read_all could report.
      if (fd < 0) return test::ReadResult{0, 0, -1};
      auto r = read_all(fd);
      close(fd);
      return r;
    });
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.bytes, n);
    EXPECT_EQ(got.hash, pattern_hash(n));
    auto done = wait_flows(before + 2);
    for (size_t i = before; i < done.size(); ++i) {
      // Only the sink flow's received bytes are checked on the stack side; the source flow's bytes
      // were already checked by hash on the kernel side.
      if (done[i].tuple.local.port != 9) continue;
      EXPECT_EQ(done[i].bytes_in, n);
      EXPECT_EQ(done[i].hash_in, pattern_hash(n));
      EXPECT_EQ(done[i].error, TcpError::None);
    }
  }

  std::unique_ptr<NetnsTun> tun_;
  std::unique_ptr<StackDriver> driver_;
};

TEST_F(KernelPeer, BulkTransferBothWaysIsByteExactForBothFamilies) {
  DriverOptions o;
  // 8 << 20 is 8 MiB, the same n passed to transfer_both_ways below, as that function requires.
  o.source_bytes = 8 << 20;
  start(o);
  for (const char* ip : {kV4, kV6}) {
    SCOPED_TRACE(ip);
    transfer_both_ways(ip, 8 << 20);
  }
}

TEST_F(KernelPeer, LossReorderDuplicationAndDelayStillTransferByteExact) {
  struct Case {
    const char* name;
    qc::testing::Impairment imp;
  } cases[] = {
      {"loss 3%", {0.03, 0, 0, 0us}},
      {"reorder 10% duplicate 5%", {0, 0.05, 0.10, 0us}},
      {"loss 2% delay 5 ms", {0.02, 0, 0.02, 5000us}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new driver per case, so the impairment applies in both directions from its first packet
    // and the finished list starts empty for each case.
    driver_.reset();
    DriverOptions o;
    o.source_bytes = 2 << 20;
    o.inbound = c.imp;
    o.outbound = c.imp;
    start(o);
    transfer_both_ways(kV4, 2 << 20);
    transfer_both_ways(kV6, 2 << 20);
  }
}

// Adding a root netem qdisc once serves as the test whether this kernel has netem at all; each
// iteration then sets its own arguments through tun_->netem.
TEST_F(KernelPeer, NetemImpairmentOnTheTunDevice) {
  std::string why;
  if (tun_->ns().run("tc qdisc add dev " + tun_->device() + " root netem delay 1ms", &why) != 0)
    GTEST_SKIP() << "netem qdisc not available in this kernel: " << why;
  DriverOptions o;
  o.source_bytes = 2 << 20;
  start(o);
  for (const char* args : {"loss 3%", "delay 5ms 2ms reorder 10% 50%", "duplicate 5% loss 1%"}) {
    SCOPED_TRACE(args);
    tun_->netem(args);
    transfer_both_ways(kV4, 2 << 20);
  }
}

TEST_F(KernelPeer, EchoWithClientHalfClose) {
  // The client's FIN acknowledged at once, or by a delayed ACK that the
  // echo's own FIN carries (as the data plane runs the stack).
  for (const bool immediate_fin_ack : {true, false}) {
    SCOPED_TRACE(immediate_fin_ack ? "FIN acknowledged at once" : "FIN acknowledged with ours");
    DriverOptions o;
    o.stack.tcp.immediate_fin_ack = immediate_fin_ack;
    driver_.reset();
    start(o);
    const auto r = in_ns([&] {
      const int fd = kernel_connect(kV4, 7);
      if (fd < 0) return test::ReadResult{0, 0, -1};
      // Writer and reader run together: the echo's back-pressure must not deadlock.
      auto writer = std::async(std::launch::async, [fd] {
        const bool ok = send_pattern(fd, 3 << 20);
        shutdown(fd, SHUT_WR);
        return ok;
      });
      auto got = read_all(fd);
      // -2 marks a failed write, apart from the errno values read_all stores.
      if (!writer.get()) got.error = -2;
      close(fd);
      return got;
    });
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.bytes, uint64_t(3 << 20));
    EXPECT_EQ(r.hash, pattern_hash(3 << 20));
  }
}

// Port 19 sends 100000 bytes and closes first; the kernel still sends 50000 bytes after that FIN,
// which the stack must take in FIN-WAIT-2, as the one finished flow's bytes_in and hash show.
TEST_F(KernelPeer, StackClosesFirstAndStillReceivesInFinWait2) {
  DriverOptions o;
  o.source_bytes = 100000;
  start(o);
  const auto r = in_ns([&] {
    const int fd = kernel_connect(kV4, 19);
    // The stack's FIN ends the read while the kernel's sending side stays open.
    auto got = read_all(fd);  // ends at the stack's FIN
    const bool sent = send_pattern(fd, 50000);  // our half is still open
    close(fd);
    if (!sent) got.error = -2;
    return got;
  });
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.bytes, 100000u);
  auto done = wait_flows(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].bytes_in, 50000u);
  EXPECT_EQ(done[0].hash_in, pattern_hash(50000));
  EXPECT_EQ(done[0].error, TcpError::None);
}

// The flows finish in this order because the first lambda returns only after the kernel has seen
// the reset, before the second connection is opened, so done[0] is the stack's abort and done[1]
// the kernel's.
TEST_F(KernelPeer, ResetsTravelBothWays) {
  start();
  // The stack aborts (port 13 resets once data arrived): the kernel sees ECONNRESET.
  const int err = in_ns([&] {
    const int fd = kernel_connect(kV4, 13);
    send_pattern(fd, 1000);
    const auto r = read_all(fd);
    close(fd);
    return r.error;
  });
  EXPECT_EQ(err, ECONNRESET);
  // The kernel aborts (linger 0): the stack's connection ends with a reset.
  in_ns([&] {
    const int fd = kernel_connect(kV4, 9);
    send_pattern(fd, 1000);
    // Linger on with a zero timeout makes close() send a reset instead of a FIN.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    // The pause lets the 1000 bytes go out before the reset.
    usleep(50000);
    close(fd);
    return 0;
  });
  auto done = wait_flows(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].error, TcpError::Aborted);
  EXPECT_EQ(done[1].error, TcpError::Reset);
}

TEST_F(KernelPeer, ClosedPortAnswersWithReset) {
  DriverOptions o;
  // A SYN to a closed port gets a reset, which the kernel reports as ECONNREFUSED.
  o.closed_ports = {1};
  start(o);
  const int err = in_ns([&] {
    const int fd = kernel_connect(kV4, 1);
    if (fd >= 0) close(fd);
    return fd < 0 ? errno : 0;
  });
  EXPECT_EQ(err, ECONNREFUSED);
  // The driver publishes its counters after the loop turn that wrote the reset,
  // so the kernel can see the reset before the snapshot shows it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Polls for up to 2 s in 1 ms steps, since the counter can lag the reset the kernel already saw.
  while (driver_->stats().resets_sent == 0 && std::chrono::steady_clock::now() < deadline)
    usleep(1000);
  EXPECT_GE(driver_->stats().resets_sent, 1u);
}

TEST_F(KernelPeer, ManyConcurrentConnections) {
  DriverOptions o;
  start(o);
  constexpr int kConns = 200;
  // Every connection is written and half-closed before any is read, so each connection's 20000
  // echoed bytes must fit in the buffers of both sides with no reader draining them; otherwise
  // send blocks until the 30 s timeout.
  const int ok = in_ns([&] {
    std::vector<int> fds;
    // Odd i dials IPv4, even i IPv6: 100 connections of each family.
    for (int i = 0; i < kConns; ++i) fds.push_back(kernel_connect(i % 2 ? kV4 : kV6, 7));
    for (int fd : fds) send_pattern(fd, 20000), shutdown(fd, SHUT_WR);
    int good = 0;
    for (int fd : fds) {
      const auto r = read_all(fd);
      good += r.error == 0 && r.bytes == 20000 && r.hash == pattern_hash(20000);
      close(fd);
    }
    return good;
  });
  EXPECT_EQ(ok, kConns);
  // All 200 flows must also end on the stack side, not just on the kernel side.
  wait_flows(kConns);
}

TEST_F(KernelPeer, ScapyEdgePackets) {
  if (qc::testing::run_command("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-scapy is not installed";
  DriverOptions o;
  o.closed_ports = {1};
  start(o);
  const char* src = std::getenv("QV_SOURCE_DIR");
  // Without QV_SOURCE_DIR the script is looked up relative to the working directory.
  const std::string script = std::string(src ? src : "../../..") + "/engine/netstack/tests/scapy_edges.py";
  std::string out;
  const int rc = tun_->ns().run("/usr/bin/python3 " + script + " " + tun_->device(), &out);
  EXPECT_EQ(rc, 0) << out;
}

TEST_F(KernelPeer, IcmpEchoForBothFamilies) {
  start();
  // These targets differ from kV4 and kV6; the Icmp test in tcp_state_test shows the stack
  // answering an echo request sent to some other address too.
  EXPECT_EQ(tun_->ns().run("ping -c 2 -W 2 198.18.3.4"), 0);
  EXPECT_EQ(tun_->ns().run("ping -6 -c 2 -W 2 2001:db8::77"), 0);
}

TEST_F(KernelPeer, RealToolsAsClients) {
  start();
  auto& ns = tun_->ns();
  // 2 MB of random bytes, echoed back by port 7 through each tool and compared with cmp.
  ASSERT_EQ(ns.run("head -c 2000000 /dev/urandom > /tmp/" + ns.name() + ".in"), 0);
  const std::string in = "/tmp/" + ns.name() + ".in";
  const std::string out = "/tmp/" + ns.name() + ".out";
  // The python3 entry sends and half-closes on a thread while the main thread reads, for the same
  // reason EchoWithClientHalfClose writes on its own thread.
  struct Tool {
    const char* name;
    std::string cmd;
  } tools[] = {
      {"socat", "socat -t 5 - TCP:198.18.0.9:7 < " + in + " > " + out},
      {"nc", "nc -N 198.18.0.9 7 < " + in + " > " + out},
      {"socat v6", "socat -t 5 - TCP6:[2001:db8::9]:7 < " + in + " > " + out},
      {"python3", "/usr/bin/python3 -c 'import socket,sys\n"
                  "s=socket.create_connection((\"2001:db8::9\",7))\n"
                  "d=open(\"" + in + "\",\"rb\").read()\n"
                  "import threading\n"
                  "t=threading.Thread(target=lambda:(s.sendall(d),s.shutdown(socket.SHUT_WR)));t.start()\n"
                  "r=b\"\"\n"
                  "while True:\n"
                  "  c=s.recv(65536)\n"
                  "  if not c: break\n"
                  "  r+=c\n"
                  "t.join();open(\"" + out + "\",\"wb\").write(r)' "},
  };
  for (const auto& t : tools) {
    // A tool that command -v cannot find skips its entry (the entry starting with 'p' is looked up
    // by python3's full path); "socat v6" is not a command name, so it is excluded from this skip
    // and always runs.
    if (qc::testing::run_command(std::string("command -v ") + (t.name[0] == 'p' ? "/usr/bin/python3" : t.name) + " >/dev/null") != 0 &&
        std::string(t.name) != "socat v6")
      continue;
    std::string log;
    EXPECT_EQ(ns.run(t.cmd, &log), 0) << t.name << ": " << log;
    // cmp exits 0 only when the echoed file matches the input byte for byte.
    EXPECT_EQ(ns.run("cmp " + in + " " + out), 0) << t.name;
    ns.run("rm -f " + out);
  }
  ns.run("rm -f " + in);
}

}  // namespace
}  // namespace qc::netstack
