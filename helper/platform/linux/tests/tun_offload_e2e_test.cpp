// The tunnel flow with the device's offload, against the kernel's TCP at both
// ends: two namespaces, each with its own flow and device, and the test as the
// wire between them (what one flow reads, the other writes). The sending
// kernel hands its flow segments of up to 64 KiB with checksums left undone;
// the receiving kernel takes only packets whose lengths, sequence numbers and
// checksums are right; the receiving flow joins the segments of a batch into
// frames again, which its kernel takes whole. Transfers are echoed back, so
// both directions carry large segments. The wire itself loses and reorders packets where a case asks
// (seeded, so a failure repeats): this kernel has no netem.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "helper/platform/linux/tests/platform_test_support.h"
#include "helper/platform/linux/tun_flow.h"

namespace qv::helper::platform::linux_net {
namespace {

using qc::testing::NetNamespace;
using Offload = TunFlow::Offload;

const std::string kPeer = std::string(QV_PLATFORM_TEST_DIR) + "/echo_peer.py";

struct Side {
  NetNamespace ns;
  std::unique_ptr<TunFlow> flow;
  std::string v4, v6;

  // A number from /proc/net/snmp (section "Tcp", "Udp", ...) inside the namespace.
  long snmp(const std::string& section, const std::string& name) const {
    std::string out;
    ns.run("awk '/^" + section + ":/ && !h {h=$0; next} /^" + section +
               ":/ {n=split(h,H); for(i=1;i<=n;i++) if (H[i]==\"" + name + "\") print $i}' /proc/net/snmp",
           &out);
    return out.empty() ? -1 : std::stol(out);
  }
  // What the flow read from its device: bytes and frames.
  long device_statistic(const std::string& name) const {
    std::string out;
    ns.run("cat /sys/class/net/" + flow->name() + "/statistics/" + name, &out);
    return out.empty() ? -1 : std::stol(out);
  }
};

// What the wire does to the packets of one direction: loses some, and sends
// some after the packet that followed them. Handlers of one flow never run at
// the same time, so each direction's state has one user at a time.
struct Impairment {
  int loss_percent = 0;
  int reorder_percent = 0;
  std::mt19937 random{7};
  std::vector<uint8_t> held;  // a packet waiting for the next one to pass it
  PacketProtocol held_protocol = PacketProtocol::ipv4;

  void carry(std::span<const PacketView> packets, TunFlow& to) {
    if (loss_percent == 0 && reorder_percent == 0) {
      to.write_packets(packets);
      return;
    }
    std::uniform_int_distribution<int> percent(0, 99);
    for (const PacketView& packet : packets) {
      if (percent(random) < loss_percent) continue;
      if (held.empty() && percent(random) < reorder_percent) {
        held.assign(packet.bytes.begin(), packet.bytes.end());
        held_protocol = packet.protocol;
        continue;
      }
      to.write_packets(std::span(&packet, 1));
      release(to);
    }
    release(to);  // nothing waits past the end of its batch
  }
  void release(TunFlow& to) {
    if (held.empty()) return;
    const PacketView late{held, held_protocol};
    to.write_packets(std::span(&late, 1));
    held.clear();
  }
};

// Two namespaces joined by their flows: 10.91.0.1 / fd00:91::1 on one side,
// .2 / ::2 on the other.
class Wire {
 public:
  Wire(Offload offload, int loss_percent, int reorder_percent) {
    for (Impairment* impairment : {&a_to_b_, &b_to_a_}) {
      impairment->loss_percent = loss_percent;
      impairment->reorder_percent = reorder_percent;
    }
    open(a_, offload, "1", "2");
    open(b_, offload, "2", "1");
    if (a_.flow && b_.flow) {
      pump(*a_.flow, *b_.flow, a_to_b_);
      pump(*b_.flow, *a_.flow, b_to_a_);
    }
  }
  ~Wire() {
    if (a_.flow) a_.flow->close();
    if (b_.flow) b_.flow->close();
  }
  bool ready() const { return a_.flow && b_.flow; }
  Side& a() { return a_; }
  Side& b() { return b_; }

 private:
  static void open(Side& side, Offload offload, const std::string& self, const std::string& other) {
    side.v4 = "10.91.0." + self;
    side.v6 = "fd00:91::" + self;
    side.ns.enter_and_call([&] {
      int error = 0;
      side.flow = TunFlow::open(&error, offload);
    });
    if (!side.flow) return;
    const std::string dev = side.flow->name();
    if (side.ns.run("ip link set " + dev + " up && ip addr add " + side.v4 + "/32 dev " + dev +
                    " && ip route add 10.91.0." + other + "/32 dev " + dev + " && ip addr add " + side.v6 +
                    "/128 dev " + dev + " nodad && ip -6 route add fd00:91::" + other + "/128 dev " + dev) != 0) {
      side.flow.reset();
    }
  }
  // Every packet `from` reads goes to `to`, one read request after another.
  static void pump(TunFlow& from, TunFlow& to, Impairment& impairment) {
    from.read_packets([&from, &to, &impairment](std::span<const PacketView> packets) {
      impairment.carry(packets, to);
      pump(from, to, impairment);
    });
  }

  Impairment a_to_b_, b_to_a_;
  Side a_, b_;
};

struct TransferCase {
  const char* name;  // also the test's name
  Offload offload;
  bool ipv6;
  long bytes;
  int loss_percent;     // of the packets on the wire, each way
  int reorder_percent;
};
void PrintTo(const TransferCase& c, std::ostream* out) { *out << c.name; }

class TunOffloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  }
};

class TunOffloadTransfer : public TunOffloadTest, public ::testing::WithParamInterface<TransferCase> {};

// Seeded data from one side's kernel to the other's and back, byte for byte;
// no segment is refused for its checksum. With offload, the sender's device
// gave its flow frames larger than one packet: the flow did the segmenting.
// Each case is a test of its own, so each has the whole of a test's time; a
// transfer fails when no byte moved for a while (the peers' own bound), not
// when it is slow.
TEST_P(TunOffloadTransfer, ArrivesWholeThroughTheKernelsTcp) {
  const TransferCase& c = GetParam();
  Wire wire(c.offload, c.loss_percent, c.reorder_percent);
  ASSERT_TRUE(wire.ready()) << "flows could not be opened and addressed";
  Side& client = wire.a();
  Side& server = wire.b();
  const std::string server_address = c.ipv6 ? server.v6 : server.v4;
  server.ns.run("python3 " + kPeer + " serve " + server_address + " 7300 </dev/null >/dev/null 2>&1 &");
  ASSERT_TRUE(testing::eventually([&] { return server.ns.run("ss -Htln | grep -q ':7300 '") == 0; }))
      << "the echo server never listened";
  std::string out;
  const int status =
      client.ns.run("python3 " + kPeer + " send " + server_address + " 7300 " + std::to_string(c.bytes), &out);
  EXPECT_EQ(status, 0) << out;
  for (Side* side : {&client, &server}) {
    EXPECT_EQ(side->snmp("Tcp", "InCsumErrors"), 0) << side->ns.name();
  }
  if (c.offload == Offload::on && c.bytes > 1'000'000) {
    // The sender's device handed over its data in frames larger than the
    // device's MTU (1500): without offload no read could bring more.
    const long bytes = client.device_statistic("tx_bytes");
    const long frames = client.device_statistic("tx_packets");
    ASSERT_GT(frames, 0);
    EXPECT_GT(bytes / frames, 1500) << bytes << " bytes in " << frames << " reads";
  }
  if (c.offload == Offload::on && c.bytes > 1'000'000 && c.loss_percent == 0 && c.reorder_percent == 0) {
    // The receiving flow wrote the segments of a batch joined again (an
    // impaired wire hands it one packet at a time).
    const long written = server.device_statistic("rx_bytes");
    const long writes = server.device_statistic("rx_packets");
    ASSERT_GT(writes, 0);
    EXPECT_GT(written / writes, 1500) << written << " bytes in " << writes << " writes";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TunOffloadTransfer,
                         ::testing::Values(TransferCase{"IPv4_24MB", Offload::on, false, 24'000'000, 0, 0},
                                           TransferCase{"IPv6_24MB", Offload::on, true, 24'000'000, 0, 0},
                                           TransferCase{"IPv4_one_small_write", Offload::on, false, 1000, 0, 0},
                                           TransferCase{"IPv6_one_byte", Offload::on, true, 1, 0, 0},
                                           TransferCase{"IPv4_1pc_loss", Offload::on, false, 6'000'000, 1, 0},
                                           TransferCase{"IPv6_1pc_loss", Offload::on, true, 6'000'000, 1, 0},
                                           TransferCase{"IPv4_reordered", Offload::on, false, 6'000'000, 0, 10},
                                           TransferCase{"IPv6_reordered_and_lossy", Offload::on, true, 6'000'000, 1, 10},
                                           TransferCase{"IPv4_without_offload", Offload::off, false, 6'000'000, 0, 0}),
                         [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

// Datagrams leave the device with their checksums left to the reader; the
// flow completes them, and the other kernel takes them (it drops a datagram
// whose checksum is wrong, and counts it).
TEST_F(TunOffloadTest, UdpChecksumsLeftToTheFlowAreCompleted) {
  Wire wire(Offload::on, 0, 0);
  ASSERT_TRUE(wire.ready());
  testing::TempDir dir;
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    Side& server = wire.b();
    const std::string address = ipv6 ? server.v6 : server.v4;
    const std::string section = ipv6 ? "Udp6" : "Udp";
    const std::string listen = ipv6 ? "UDP6-RECV:7301,bind=[" + address + "]" : "UDP4-RECV:7301,bind=" + address;
    // Its process id is kept: a namespace does not hide processes, so a kill by name could reach other tests' socat.
    const std::string pid_file = dir.file("receiver.pid");
    server.ns.run("timeout 60 socat -u " + listen + " - </dev/null >/dev/null 2>&1 & echo $! >" + pid_file);
    ASSERT_TRUE(testing::eventually([&] { return server.ns.run("ss -Huln | grep -q ':7301 '") == 0; }));
    const std::string target = ipv6 ? "UDP6-SENDTO:[" + address + "]:7301" : "UDP4-SENDTO:" + address + ":7301";
    // Each datagram is one write; odd and even lengths.
    for (int length : {1, 2, 999, 1400}) {
      ASSERT_EQ(wire.a().ns.run("head -c " + std::to_string(length) + " /dev/urandom | socat -u - " + target), 0);
    }
    // IPv6 counts in /proc/net/snmp6, whose lines are "Udp6InDatagrams N".
    auto received = [&] {
      if (!ipv6) return server.snmp("Udp", "InDatagrams");
      std::string out;
      server.ns.run("awk '$1==\"Udp6InDatagrams\" {print $2}' /proc/net/snmp6", &out);
      return out.empty() ? -1L : std::stol(out);
    };
    EXPECT_TRUE(testing::poll_while_progress([&] { return received() >= 4; }, received))
        << "datagrams taken: " << received();
    std::string errors;
    if (ipv6) {
      server.ns.run("awk '$1==\"Udp6InCsumErrors\" {print $2}' /proc/net/snmp6", &errors);
      EXPECT_EQ(std::stol(errors), 0);
    } else {
      EXPECT_EQ(server.snmp("Udp", "InCsumErrors"), 0);
    }
    qc::testing::run_command("kill $(cat " + pid_file + ")");
  }
}

}  // namespace
}  // namespace qv::helper::platform::linux_net
