// The packet-flow bridge between a recording flow and the test standing in for
// the engine on the socket pair.

#include <errno.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "helper/platform/linux/socket_pair_bridge.h"
#include "helper/platform/linux/tests/platform_test_support.h"
#include "helper/platform/platform_error.h"

namespace qv::helper::platform::linux_net {
namespace {

using Bytes = std::vector<uint8_t>;

// One write_packets call: copies of the packets, with each protocol at the same index as its
// packet.
struct Batch {
  std::vector<Bytes> packets;
  std::vector<PacketProtocol> protocols;
};

// Records write batches and holds the one read request. The first write batch
// can be held at a gate so datagrams pile up behind it.
class RecordingFlow final : public PacketFlow {
 public:
  // Keeps only the latest handler. Each call counts one read request, which the bridge makes again
  // after every completed read.
  void read_packets(ReadHandler handler) override {
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
    ++read_requests_;
    changed_.notify_all();
  }

  // Copies the bytes so each recorded batch keeps no views after the call. It then notifies and
  // blocks until gate_open_ or 30 s pass. While the gate is closed, the bridge's writer stays in
  // this call and later datagrams queue in the socket.
  bool write_packets(std::span<const PacketView> packets) override {
    std::unique_lock guard(lock_);
    Batch batch;
    for (const PacketView& packet : packets) {
      batch.packets.emplace_back(packet.bytes.begin(), packet.bytes.end());
      batch.protocols.push_back(packet.protocol);
    }
    batches_.push_back(std::move(batch));
    changed_.notify_all();
    changed_.wait_for(guard, std::chrono::seconds(30), [this] { return gate_open_; });
    return true;
  }

  // Resets the handler, count and batches between cases but leaves the gate as it is.
  void clear() {
    std::lock_guard guard(lock_);
    handler_ = nullptr;
    read_requests_ = 0;
    batches_.clear();
  }
  void close_gate() {
    std::lock_guard guard(lock_);
    gate_open_ = false;
  }
  void open_gate() {
    std::lock_guard guard(lock_);
    gate_open_ = true;
    changed_.notify_all();
  }

  // Counts packets over all batches, not batches, since how packets are split into batches is what
  // the tests inspect.
  bool wait_for_packets(size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] {
      size_t total = 0;
      for (const Batch& batch : batches_) total += batch.packets.size();
      return total >= count;
    });
  }

  std::vector<Batch> batches() {
    std::lock_guard guard(lock_);
    return batches_;
  }
  ReadHandler handler() {
    std::lock_guard guard(lock_);
    return handler_;
  }
  int read_requests() {
    std::lock_guard guard(lock_);
    return read_requests_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  ReadHandler handler_;
  int read_requests_ = 0;
  std::vector<Batch> batches_;
  bool gate_open_ = true;
};

// Fills every byte with tag, then sets byte 0 to the version nibble with header length 5: version
// 4 gives 0x45 and 6 gives 0x65. The last byte keeps the tag for identification.
Bytes packet_with_version(int version, uint8_t tag, size_t size = 60) {
  Bytes packet(size, tag);
  packet[0] = static_cast<uint8_t>(version << 4 | 5);
  return packet;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Raising buffers past the system maximum takes CAP_NET_ADMIN.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for SO_SNDBUFFORCE / SO_RCVBUFFORCE";
  }
  void TearDown() override {
    // The gate opens first, so a write_packets call held at it can return before the bridge is
    // closed.
    flow_.open_gate();
    bridge_.close();
    if (engine_fd_ >= 0) close(engine_fd_);
  }

  void open_bridge() {
    engine_fd_ = bridge_.open();
    ASSERT_GE(engine_fd_, 0);
  }

  // The first batch is held at the gate while the given datagrams queue up.
  std::vector<Batch> batches_after(const std::vector<Bytes>& datagrams, size_t expected_packets) {
    // The gate closes before the primer. Waiting for its packet means the primer sits alone in a
    // batch held at the gate, and the datagrams sent next queue in the socket. Once the gate
    // opens, they are read back to back, so the bridge's batching decides the split.
    flow_.close_gate();
    Bytes primer = packet_with_version(4, 0xee);
    EXPECT_EQ(send(engine_fd_, primer.data(), primer.size(), 0), static_cast<ssize_t>(primer.size()));
    EXPECT_TRUE(flow_.wait_for_packets(1));
    for (const Bytes& datagram : datagrams) {
      EXPECT_EQ(send(engine_fd_, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    }
    flow_.open_gate();
    EXPECT_TRUE(flow_.wait_for_packets(1 + expected_packets));
    std::vector<Batch> batches = flow_.batches();
    batches.erase(batches.begin());  // the primer
    return batches;
  }

  RecordingFlow flow_;
  SocketPairBridge bridge_{flow_};
  int engine_fd_ = -1;
};

TEST_F(BridgeTest, EngineDatagramsReachTheFlowInBatchesOfAtMost64) {
  open_bridge();
  std::vector<Bytes> datagrams;
  // Even i gives version 4 and odd i version 6. With at most 64 per batch, 100 datagrams split
  // into 64 + 36.
  for (int i = 0; i < 100; ++i) datagrams.push_back(packet_with_version(i % 2 ? 6 : 4, static_cast<uint8_t>(i)));
  std::vector<Batch> batches = batches_after(datagrams, 100);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].packets.size(), 64u);
  EXPECT_EQ(batches[1].packets.size(), 36u);
  // Order and protocols are kept.
  EXPECT_EQ(batches[0].packets[0], datagrams[0]);
  EXPECT_EQ(batches[1].packets[35], datagrams[99]);
  EXPECT_EQ(batches[0].protocols[0], PacketProtocol::ipv4);
  EXPECT_EQ(batches[0].protocols[1], PacketProtocol::ipv6);
}

TEST_F(BridgeTest, UnknownVersionsAreSkippedAndAnEmptyDatagramEndsItsBatch) {
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
    std::vector<std::vector<uint8_t>> expected_tags;  // per batch, the tag byte of each packet
  };
  // Version 5 matches neither protocol and is skipped, so 1 and 3 share a batch. The empty
  // datagram discards the 1 and 2 before it, so only 4 arrives.
  const std::vector<Case> cases = {
      {"version 5 skipped",
       {packet_with_version(4, 1), packet_with_version(5, 2), packet_with_version(6, 3)},
       {{1, 3}}},
      {"empty datagram drops what came before it in the batch",
       {packet_with_version(4, 1), packet_with_version(6, 2), Bytes{}, packet_with_version(4, 4)},
       {{4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a fresh pair. The end of the loop closes it and clears the flow, so the next
    // case starts with no batches and no handler.
    open_bridge();
    size_t expected_packets = 0;
    for (const auto& batch : c.expected_tags) expected_packets += batch.size();
    std::vector<Batch> batches = batches_after(c.datagrams, expected_packets);
    ASSERT_EQ(batches.size(), c.expected_tags.size());
    for (size_t b = 0; b < batches.size(); ++b) {
      std::vector<uint8_t> tags;
      // The tag is read from the last byte, because byte 0 holds the version.
      for (const Bytes& packet : batches[b].packets) tags.push_back(packet.back());
      EXPECT_EQ(tags, c.expected_tags[b]);
    }
    bridge_.close();
    close(engine_fd_);
    engine_fd_ = -1;
    flow_.clear();
  }
}

TEST_F(BridgeTest, FlowPacketsReachTheEngineAndTheNextReadIsRequested) {
  open_bridge();
  // open issues exactly one read request.
  ASSERT_EQ(flow_.read_requests(), 1);
  Bytes first = packet_with_version(4, 7);
  Bytes second = packet_with_version(6, 8, 1280);
  const PacketView packets[] = {{first, PacketProtocol::ipv4}, {{}, PacketProtocol::ipv4}, {second, PacketProtocol::ipv6}};
  // Calling the held handler acts as a completed read. Each non-empty packet goes to the engine
  // end as one datagram, and the next read is requested, making the count 2.
  flow_.handler()(packets);
  EXPECT_EQ(flow_.read_requests(), 2);
  uint8_t buffer[2048];
  EXPECT_EQ(recv(engine_fd_, buffer, sizeof(buffer), MSG_DONTWAIT), static_cast<ssize_t>(first.size()));
  EXPECT_EQ(recv(engine_fd_, buffer, sizeof(buffer), MSG_DONTWAIT), static_cast<ssize_t>(second.size()));
  EXPECT_EQ(Bytes(buffer, buffer + second.size()), second);
  EXPECT_EQ(recv(engine_fd_, buffer, sizeof(buffer), MSG_DONTWAIT), -1);  // the empty packet was not sent
}

TEST_F(BridgeTest, FullSocketDropsPacketsInsteadOfBlocking) {
  open_bridge();
  Bytes packet = packet_with_version(4, 1, 1400);
  const PacketView view[] = {{packet, PacketProtocol::ipv4}};
  // Far more than 1 MiB while the engine reads nothing: every call returns.
  for (int i = 0; i < 5000; ++i) flow_.handler()(view);
  int received = 0;
  uint8_t buffer[2048];
  while (recv(engine_fd_, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) ++received;
  EXPECT_GT(received, 0);
  EXPECT_LT(received, 5000);
}

TEST_F(BridgeTest, SecondOpenRetiresTheFirstPairAndItsGeneration) {
  open_bridge();
  const int first_fd = engine_fd_;
  // Kept so it can be called after the second open, like a read that completes late.
  PacketFlow::ReadHandler first_generation = flow_.handler();
  engine_fd_ = bridge_.open();
  ASSERT_GE(engine_fd_, 0);
  // The first pair's bridge end is closed.
  uint8_t byte = 0x45;
  // The first engine end fails to send because the bridge end of its pair is gone.
  EXPECT_EQ(send(first_fd, &byte, 1, MSG_DONTWAIT), -1);
  close(first_fd);
  // A late completion of the first generation sends nothing and asks for nothing.
  const int requests = flow_.read_requests();
  Bytes packet = packet_with_version(4, 9);
  const PacketView view[] = {{packet, PacketProtocol::ipv4}};
  first_generation(view);
  uint8_t buffer[128];
  EXPECT_EQ(recv(engine_fd_, buffer, sizeof(buffer), MSG_DONTWAIT), -1);
  EXPECT_EQ(flow_.read_requests(), requests);
}

TEST_F(BridgeTest, BothEndsReadBackAtLeastOneMebibyte) {
  open_bridge();
  for (int option : {SO_SNDBUF, SO_RCVBUF}) {
    int value = 0;
    socklen_t length = sizeof(value);
    ASSERT_EQ(getsockopt(engine_fd_, SOL_SOCKET, option, &value, &length), 0);
    // Checks the engine end's send and receive buffers as the kernel reports them.
    EXPECT_GE(value, kBridgeBufferBytes);
  }
}

// The buffers come from SO_SNDBUFFORCE / SO_RCVBUFFORCE, never from the plain
// options capped by the system maximum: without CAP_NET_ADMIN the force option
// is refused and open fails with the first buffer message (a plain option would
// have "worked" with less).
TEST_F(BridgeTest, BuffersAreRaisedWithTheForceOptions) {
  // The capability is dropped in a forked child so the test process keeps it. The exit code
  // reports the result: 10 or 11 when a capability call failed, 12 when open succeeded, 13 on a
  // wrong error, and 0 on a pass.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) _exit(10);
    // Clears only the effective CAP_NET_ADMIN bit, which lies in the first 32-bit word of the
    // capability data.
    data[0].effective &= ~(1u << CAP_NET_ADMIN);
    if (syscall(SYS_capset, &header, data) != 0) _exit(11);
    RecordingFlow flow;
    SocketPairBridge bridge(flow);
    try {
      bridge.open();
      _exit(12);
    } catch (const PlatformError& error) {
      // errno 1 is EPERM, the refusal of the force option without the capability.
      _exit(error.description() == "无法扩大 QuorCore PacketFlow 缓冲 (errno=1)" && error.code() == 2002 ? 0 : 13);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(BridgeTest, CloseIsSafeBeforeOpenAndTwice) {
  // Closing before any open must not throw.
  bridge_.close();
  open_bridge();
  bridge_.close();
  bridge_.close();
  uint8_t byte = 0x45;
  // After the double close, send on the engine end fails because the bridge end is closed.
  EXPECT_EQ(send(engine_fd_, &byte, 1, MSG_DONTWAIT), -1);
}

}  // namespace
}  // namespace qv::helper::platform::linux_net
