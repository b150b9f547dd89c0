// A storm of broken and unwanted packets written onto the TUN device inside
// the client namespace while TCP transfers run through the data plane: the
// transfers complete byte-exact, nothing is opened or admitted for the junk,
// and the data plane keeps running.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "dataplane_harness.h"

namespace qc::tun::testing {
namespace {

using qc::testing::run_command;

// Writes `count` crafted packets through a packet socket on the TUN device, so
// they reach the engine exactly as written. Each is one of: random bytes, an
// IPv4 header with a bad checksum, a SYN with a bad TCP checksum, SYN with FIN,
// a TCP data offset below 5, the first fragment of a SYN, UDP with a bad
// length, an IPv6 SYN behind a hop-by-hop header, a cut packet, or a data
// segment of no connection (answered with a reset). Touches `ready` after the
// first thousand.
constexpr const char* kStorm = R"py(
import random, socket, struct, sys, time
dev, count, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rnd = random.Random(7)
s4 = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
s6 = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x86DD))
dst = socket.inet_aton('10.77.0.1')
def csum(b):
    if len(b) % 2: b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
def ipv4(proto, payload, src, frag=0, good=True, total=None):
    h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, total or 20 + len(payload), rnd.randrange(65536), frag, 64, proto, 0, src, dst)
    c = csum(h) if good else (csum(h) ^ 0x5a5a)
    return h[:10] + struct.pack('!H', c) + h[12:] + payload
def tcp(src, sport, dport, flags, data=b'', offset=5, good=True, pseudo_src=None):
    t = struct.pack('!HHIIBBHHH', sport, dport, rnd.randrange(1 << 32), rnd.randrange(1 << 32), offset << 4, flags, 65535, 0, 0) + data
    c = csum(src + dst + struct.pack('!BBH', 0, 6, len(t)) + t)
    if not good: c ^= 0x1234
    return t[:16] + struct.pack('!H', c) + t[18:]
for i in range(count):
    src = bytes([10, 77, 0, 200 + rnd.randrange(50)])
    sport, kind = 1024 + rnd.randrange(8000), i % 10
    if kind == 0:
        p = bytes(rnd.randrange(256) for _ in range(1 + rnd.randrange(200)))
    elif kind == 1:
        p = ipv4(6, tcp(src, sport, 7020, 0x02), src, good=False)
    elif kind == 2:
        p = ipv4(6, tcp(src, sport, 7020, 0x02, good=False), src)
    elif kind == 3:
        p = ipv4(6, tcp(src, sport, 7020, 0x03), src)
    elif kind == 4:
        p = ipv4(6, tcp(src, sport, 7020, 0x02, offset=4), src)
    elif kind == 5:
        p = ipv4(6, tcp(src, sport, 7020, 0x02), src, frag=0x2000)
    elif kind == 6:
        u = struct.pack('!HHHH', sport, 5000 + rnd.randrange(100), 9000, 0) + b'x' * 20
        p = ipv4(17, u, src)
    elif kind == 7:
        t = struct.pack('!HHIIBBHHH', sport, 7020, 1, 0, 0x50, 0x02, 65535, 0, 0)
        hop = bytes([6, 0, 1, 4, 0, 0, 0, 0])
        p = struct.pack('!IHBB', 0x60000000, len(hop) + len(t), 0, 64) + b'\xfd' + b'\0' * 14 + b'\x02' + b'\xfd' + b'\0' * 14 + b'\x01' + hop + t
        s6.sendto(p, (dev, 0x86DD))
        continue
    elif kind == 8:
        p = ipv4(6, tcp(src, sport, 7020, 0x02), src, total=1400)
    else:
        p = ipv4(6, tcp(src, sport, 7020, 0x18, data=b'y' * 100), src)
    try:
        s4.sendto(p, (dev, 0x0800))
    except OSError:
        pass
    if i == 1000: open(ready, 'w').close()
    if i % 200 == 199: time.sleep(0.005)
)py";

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
  std::string sha256_of(const std::string& path) {
    std::string out;
    run_command("sha256sum " + path + " | cut -d' ' -f1", &out);
    return out;
  }
  std::string dir_;
};

TEST_F(PacketStorm, TransfersStayByteExactWhileJunkIsDroppedUnopened) {
  DataPlaneHarness h({});
  background(h.server(), "exec socat TCP-LISTEN:7020,bind=10.77.0.1,fork,reuseaddr EXEC:cat");
  ASSERT_TRUE(eventually([&] { return h.server().run("ss -ltn | grep -q ':7020 '") == 0; }, std::chrono::seconds(60)));
  std::string device;
  ASSERT_EQ(h.client().run("ip -o link show | grep -o 'qvtun[^:@]*' | head -n1 | tr -d '\\n'", &device), 0);
  ASSERT_FALSE(device.empty());
  std::ofstream(dir_ + "/storm.py") << kStorm;
  for (int i = 1; i <= 3; ++i)
    run_command("head -c 12000000 /dev/urandom > " + dir_ + "/in" + std::to_string(i));

  // 60,000 packets, paced to some tens of thousands a second: the storm covers the transfers.
  background(h.client(), "exec python3 " + dir_ + "/storm.py " + device + " 60000 " + dir_ + "/storm-ready");
  ASSERT_TRUE(eventually([&] { return run_command("test -f " + dir_ + "/storm-ready") == 0; }, std::chrono::seconds(60)));
  const int opened_before = h.protector().calls.load();
  std::string transfers = "for i in 1 2 3; do socat -t 20 -T 60 - TCP:10.77.0.1:7020 < " + dir_ + "/in$i > " + dir_ +
                          "/out$i & done; wait";
  EXPECT_EQ(h.client().run(transfers), 0);
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(sha256_of(dir_ + "/out" + n), sha256_of(dir_ + "/in" + n)) << "transfer " << n;
  }
  // Let the storm end (bounded), then check nothing was opened for it.
  // (The bracket keeps pgrep from matching the shell that runs it.)
  eventually([&] { return h.client().run("pgrep -f '[s]torm.py " + device + "' >/dev/null") != 0; },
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

}  // namespace
}  // namespace qc::tun::testing
