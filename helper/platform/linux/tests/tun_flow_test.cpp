// The tunnel flow's threads against the kernel: datagrams sent by one side's
// kernel reach the other's sockets while other threads write into the same
// flows, and a close under way ends writes cleanly: a write after it answers
// false, and none touches a closed descriptor. Bridges carry both ways across
// a close and a new pair.

#include <gtest/gtest.h>

#include "helper/platform/linux/tests/tun_flow_test_world.h"

namespace qv::helper::platform::linux_net::tun_flow_test {
namespace {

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
    EXPECT_TRUE(testing::poll_while_progress(
        [&] {
          arrived += drain(a.socket) + drain(b.socket);
          return arrived >= 4 * kDatagrams;
        },
        [&] { return arrived; })) << "datagrams arrived: " << arrived << " of " << 4 * kDatagrams;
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
    EXPECT_TRUE(testing::poll_while_progress([&] { return accepted.load() >= 100; }, [&] { return accepted.load(); }))
        << "the writer never got going";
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

// Two bridges on real devices, their engine ends joined by a relay of the
// test: the kernels' datagrams cross both ways through the bridges' threads.
// A close of one bridge while both directions are busy, a new pair after it,
// and the flows closed under traffic all end cleanly, and the new pair carries.
TEST_F(TunFlowThreadsTest, BridgesCarryBothWaysAcrossCloseAndReopen) {
  Side a, b;
  ASSERT_TRUE(open_side(a, Offload::on, "1", "2") && open_side(b, Offload::on, "2", "1"));
  SocketPairBridge bridge_a(*a.flow), bridge_b(*b.flow);
  Relay relay;
  auto carries = [&](const char* what) {
    drain(a.socket);
    drain(b.socket);
    int from_a = 0, from_b = 0;
    EXPECT_TRUE(testing::poll_while_progress(
        [&] {
          send_datagram(a, b);
          send_datagram(b, a);
          from_a += drain(b.socket);
          from_b += drain(a.socket);
          return from_a >= 50 && from_b >= 50;
        },
        [&] { return from_a + from_b; })) << what << ": datagrams across " << from_a << " and " << from_b;
  };

  relay.start(bridge_a.open(), bridge_b.open());
  carries("first pair");
  {
    Traffic traffic(a, b);
    EXPECT_TRUE(testing::poll_while_progress([&] { return traffic.sent() > 200; }, [&] { return traffic.sent(); }))
        << "the kernels never sent";
    bridge_a.close();
    relay.finish();
    relay.start(bridge_a.open(), bridge_b.open());
  }
  carries("after the close and a new pair");
  {
    Traffic traffic(a, b);
    EXPECT_TRUE(testing::poll_while_progress([&] { return traffic.sent() > 200; }, [&] { return traffic.sent(); }))
        << "the kernels never sent";
    a.flow->close();
    b.flow->close();
  }
  bridge_a.close();
  bridge_b.close();
  relay.finish();
}

}  // namespace
}  // namespace qv::helper::platform::linux_net::tun_flow_test
