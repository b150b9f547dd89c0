// Reads lent to another thread (the bridge's, which then serves both
// directions) are served there and never on the flow's own reader, packets
// held back at the lending reach the borrower, and a close while both
// directions are busy ends them cleanly.

#include <gtest/gtest.h>

#include "helper/platform/linux/tests/tun_flow_test_world.h"

namespace qv::helper::platform::linux_net::tun_flow_test {
namespace {

// Reads lent to another thread complete there, never on the flow's reader,
// while both directions and a writer of the test are busy; a close under way
// waits for the borrower's handler and nothing is handed out after it.
TEST_F(TunFlowThreadsTest, LentReadsAreServedByTheBorrowerUntilClose) {
  constexpr int kDatagrams = 300;
  for (Offload offload : {Offload::on, Offload::off}) {
    SCOPED_TRACE(offload == Offload::on ? "offload" : "without offload");
    Side a, b;
    ASSERT_TRUE(open_side(a, offload, "1", "2") && open_side(b, offload, "2", "1"));
    std::atomic<int> served{0}, served_elsewhere{0};
    std::atomic<bool> closed{false};
    std::atomic<int> after_close{0};
    std::atomic<int> in_handler{0};
    std::function<void()> request;  // a's reads go into b on the borrower
    std::atomic<Borrower*> lender{nullptr};
    request = [&] {
      a.flow->read_packets([&](std::span<const PacketView> packets) {
        ++in_handler;
        if (closed) ++after_close;
        // Before the lending the reader serves (the kernel's own packets on a new device).
        const Borrower* current = lender.load();
        if (current && current->lent() && std::this_thread::get_id() != current->id()) ++served_elsewhere;
        b.flow->write_packets(packets);
        ++served;
        request();
        --in_handler;
      });
    };
    request();
    auto borrower = std::make_unique<Borrower>(*a.flow);
    lender = borrower.get();
    pump(*b.flow, *a.flow);
    ASSERT_TRUE(testing::eventually([&] { return borrower->lent(); })) << "the reads were never lent";

    // Both kernels send, and this thread writes into a beside b's reader.
    const std::vector<uint8_t> into_a = udp_packet(b.address, a.address, 100);
    const PacketView into_a_view{into_a, PacketProtocol::ipv4};
    int sent = 0;
    for (int i = 0; i < kDatagrams; ++i) {
      sent += send_datagram(a, b) ? 1 : 0;
      sent += send_datagram(b, a) ? 1 : 0;
      sent += a.flow->write_packets(std::span(&into_a_view, 1)) ? 1 : 0;
    }
    ASSERT_EQ(sent, 3 * kDatagrams);
    int arrived = 0;
    EXPECT_TRUE(testing::poll_while_progress(
        [&] {
          arrived += drain(a.socket) + drain(b.socket);
          return arrived >= 3 * kDatagrams;
        },
        [&] { return arrived; })) << "datagrams arrived: " << arrived << " of " << 3 * kDatagrams;
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(served_elsewhere.load(), 0) << "lent reads completed on another thread; " << borrower->story();

    // Close while the kernels keep both directions and the writer busy.
    {
      Traffic traffic(a, b);
      std::atomic<bool> refused{false};
      std::thread writer([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!refused && std::chrono::steady_clock::now() < give_up) {
          refused = !a.flow->write_packets(std::span(&into_a_view, 1));
        }
      });
      const int before = served.load();
      EXPECT_TRUE(testing::poll_while_progress([&] { return served.load() > before + 20 && traffic.sent() > 100; },
                                               [&] { return served.load() + traffic.sent(); }))
          << "the borrower stopped serving under load";
      a.flow->close();
      closed = true;
      EXPECT_EQ(in_handler.load(), 0) << "close returned while a handler still ran";
      EXPECT_TRUE(testing::eventually([&] { return refused.load(); })) << "a write after close was taken";
      writer.join();
    }
    borrower->finish();
    EXPECT_EQ(after_close.load(), 0) << "packets were handed out after close";
    b.flow->close();
  }
}

// The reader, woken late (the lending's own wake-up on a busy machine), looks
// at the reads while the borrower is between two reads of one serving, the
// packets read so far not yet handed out: they stay the borrower's, handed out
// on its thread, and every datagram is still handed out.
TEST_F(TunFlowThreadsTest, ReaderWokenLateLeavesALentServingToTheBorrower) {
  for (Offload offload : {Offload::on, Offload::off}) {
    SCOPED_TRACE(offload == Offload::on ? "offload" : "without offload");
    Side a;
    ASSERT_TRUE(open_side(a, offload, "1", "2"));
    std::atomic<Borrower*> lender{nullptr};
    auto on_borrower = [&] {
      const Borrower* current = lender.load();
      return current && std::this_thread::get_id() == current->id();
    };
    LateReader late(*a.flow, on_borrower);
    constexpr size_t kDatagramBytes = 20 + 8 + 200;  // what send_datagram sends
    std::atomic<int> handed{0}, served_elsewhere{0};
    std::function<void()> request = [&] {
      a.flow->read_packets([&](std::span<const PacketView> packets) {
        const Borrower* current = lender.load();
        if (current && current->lent() && !on_borrower()) ++served_elsewhere;
        for (const PacketView& packet : packets) {
          if (packet.bytes.size() == kDatagramBytes && packet.bytes[9] == 17) ++handed;
        }
        request();
      });
    };
    request();
    late.arm();
    auto borrower = std::make_unique<Borrower>(*a.flow);
    lender = borrower.get();
    int sent = 0;
    EXPECT_TRUE(testing::eventually([&] {
      sent += send_datagram(a, "10.94.0.2") ? 1 : 0;  // into a's device
      return late.done();
    })) << "the reader never looked while the borrower was between two reads";
    late.give_up();
    EXPECT_EQ(served_elsewhere.load(), 0) << "lent reads completed on another thread; " << borrower->story();
    EXPECT_TRUE(testing::poll_while_progress([&] { return handed.load() >= sent; }, [&] { return handed.load(); }))
        << "datagrams handed out: " << handed.load() << " of " << sent;
    borrower->finish();
    a.flow->close();
  }
}

// One frame from the kernel splits into more packets than a read request
// takes; the rest are held back, and the device turns quiet. The reads are
// then lent with the next request made after the lending, or made before it
// while the reader is slow to wake: either way the borrower is told of the
// packets held back (the device's readiness says nothing of them) and hands
// them out on its own thread; none is lost.
TEST_F(TunFlowThreadsTest, PacketsHeldBackAtTheLendingReachTheBorrowerOnAQuietDevice) {
  // More than a request takes; should the kernel cut them into frames of
  // fewer than 64, the first read takes them all the same.
  constexpr size_t kSegments = 90;
  for (bool request_first : {false, true}) {
    SCOPED_TRACE(request_first ? "request before the lending, the reader late" : "request after the lending");
    Side a;
    ASSERT_TRUE(open_side(a, Offload::on, "1", "2"));
    std::atomic<Borrower*> lender{nullptr};
    LateReader late(*a.flow, [] { return false; });
    constexpr int kMss = 260;
    constexpr int kBytes = int(kSegments) * kMss;
    std::atomic<int> handed{0}, served_elsewhere{0};  // payload bytes of the frames
    std::atomic<bool> parked{false};
    std::function<void()> request = [&] {
      a.flow->read_packets([&](std::span<const PacketView> packets) {
        const Borrower* current = lender.load();
        if (current && current->lent() && std::this_thread::get_id() != current->id()) ++served_elsewhere;
        int ours = 0;
        for (const PacketView& packet : packets) {
          if (packet.bytes.size() > 40 && packet.bytes[9] == 6 && packet.bytes[22] == uint8_t(kPort >> 8) &&
              packet.bytes[23] == uint8_t(kPort & 0xff)) {
            ours += int(packet.bytes.size()) - 40;
          }
        }
        handed += ours;
        // The first batch of the frames: no next request until the test makes it.
        if (ours > 0 && handed.load() < kBytes && !parked.exchange(true)) return;
        request();
      });
    };
    // The frame waits on the device until the first request reads it.
    const int frame_socket = send_one_frame(a, kSegments, kMss);
    ASSERT_GE(frame_socket, 0) << "the kernel was not made to send the frame";
    request();
    ASSERT_TRUE(testing::eventually([&] { return parked.load(); })) << "the frame never came";
    ASSERT_LT(handed.load(), kBytes) << "nothing was held back";
    std::unique_ptr<Borrower> borrower;
    if (request_first) {
      late.arm();
      request();
      borrower = std::make_unique<Borrower>(*a.flow);
    } else {
      borrower = std::make_unique<Borrower>(*a.flow);
      ASSERT_TRUE(testing::eventually([&] { return borrower->lent(); }));
    }
    lender = borrower.get();
    if (!request_first) request();
    EXPECT_TRUE(testing::poll_while_progress([&] { return handed.load() >= kBytes; }, [&] { return handed.load(); }))
        << "bytes handed out: " << handed.load() << " of " << kBytes;
    late.give_up();
    EXPECT_EQ(served_elsewhere.load(), 0) << "lent reads completed on another thread; " << borrower->story();
    borrower->finish();
    a.flow->close();
    ::close(frame_socket);
  }
}

// Bulk TCP through two flows with offload joined by their bridges: the
// sender's device hands over frames that split into more packets than one
// read request takes, and the rest are held back. New bridge generations come
// while the data flows, and at each the reader is held late until the new
// borrower has run a handler of a full batch: handlers of a flow never run
// two at a time, lent reads complete on the borrower, and the data arrives
// whole, without a stall.
TEST_F(TunFlowThreadsTest, HeldBackPacketsOfLentReadsAreTheBorrowersAcrossBridgeGenerations) {
  Side a, b;
  ASSERT_TRUE(open_side(a, Offload::on, "1", "2") && open_side(b, Offload::on, "2", "1"));
  LateReader late(*a.flow, [] { return false; });
  WatchedFlow watched_a(*a.flow, &late);
  SocketPairBridge bridge_a(watched_a), bridge_b(*b.flow);
  Relay relay;
  relay.start(bridge_a.open(), bridge_b.open());
  BulkTcp bulk(a, b);
  ASSERT_TRUE(bulk.connected()) << "no TCP connection through the bridges";
  constexpr int kGenerations = 4;
  constexpr long kBytesBetween = 2 << 20;
  int interleavings = 0;
  for (int generation = 0; generation < kGenerations; ++generation) {
    const long before = bulk.received();
    EXPECT_TRUE(testing::poll_while_progress([&] { return bulk.received() >= before + kBytesBetween; },
                                             [&] { return bulk.received(); }))
        << "generation " << generation << ": " << bulk.story();
    late.arm();
    bridge_a.close();
    relay.finish();
    relay.start(bridge_a.open(), bridge_b.open());
    // A full batch on the new borrower usually comes within a few frames; the
    // transfer going on without one leaves this generation's interleaving undone.
    const long reopened = bulk.received();
    EXPECT_TRUE(testing::poll_while_progress(
        [&] { return late.done() || bulk.received() >= reopened + 4 * kBytesBetween; },
        [&] { return bulk.received(); }))
        << "generation " << generation << " stalled: " << bulk.story();
    interleavings += late.done() ? 1 : 0;
    late.give_up();
  }
  EXPECT_TRUE(bulk.finish()) << bulk.story();
  EXPECT_GT(interleavings, 0) << "the late reader never looked while the borrower held a full batch";
  EXPECT_TRUE(watched_a.kept_promises()) << watched_a.story();
  bridge_a.close();
  bridge_b.close();
  relay.finish();
  a.flow->close();
  b.flow->close();
}

}  // namespace
}  // namespace qv::helper::platform::linux_net::tun_flow_test
