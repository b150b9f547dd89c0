#include "pktstack/tun_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <span>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace qc::pktstack {
namespace {

TEST(TunIo, TakeOverFailures) {
  boost::asio::io_context io;
  auto invalid = TunDescriptor::from_owned_fd(-1, io.get_executor());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "TUN file descriptor is invalid");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  auto not_open = TunDescriptor::from_owned_fd(fds[0], io.get_executor());
  ASSERT_FALSE(not_open);
  EXPECT_EQ(not_open.error().message(), "TUN file descriptor setup failed");
  // Descriptors the loop cannot wait on are refused and closed at once.
  char file_template[] = "/tmp/qv-tun-io-XXXXXX";
  const int regular = mkstemp(file_template);
  ASSERT_GE(regular, 0);
  unlink(file_template);
  for (int fd : {regular, open("/dev/null", O_RDWR | O_CLOEXEC)}) {
    ASSERT_GE(fd, 0);
    auto unwatchable = TunDescriptor::from_owned_fd(fd, io.get_executor());
    ASSERT_FALSE(unwatchable);
    EXPECT_EQ(unwatchable.error().message(), "TUN file descriptor setup failed");
    EXPECT_LT(fcntl(fd, F_GETFD), 0) << "descriptor left open";
  }
  EXPECT_EQ(TunFdError::runtime("data plane failed").message(), "data plane failed");
}

TEST(TunIo, TakeOverAddsNonBlockingAndKeepsOtherFlags) {
  boost::asio::io_context io;
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sp), 0);
  ASSERT_EQ(fcntl(sp[0], F_SETFL, O_APPEND), 0);
  auto d = TunDescriptor::from_owned_fd(sp[0], io.get_executor());
  ASSERT_TRUE(d);
  const int flags = fcntl(sp[0], F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(flags & O_APPEND);
  EXPECT_EQ(d->debug_string().find(std::to_string(sp[0])), std::string::npos);
  // One datagram per read; an empty datagram reads as 0 bytes; nothing queued is would-block.
  const uint8_t pkt[3] = {1, 2, 3};
  ASSERT_EQ(write(sp[1], pkt, 3), 3);
  ASSERT_EQ(write(sp[1], pkt, 0), 0);
  uint8_t buf[16];
  EXPECT_EQ(*read_packet(d->native_handle(), buf), 3u);
  EXPECT_EQ(*read_packet(d->native_handle(), buf), 0u);
  auto again = read_packet(d->native_handle(), buf);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().value(), EAGAIN);
  EXPECT_TRUE(write_packet_once(d->native_handle(), pkt));
  close(sp[1]);
}

// A batch of datagrams in one call: each into its own buffer with its length,
// an empty one as length 0, a longer one cut to its buffer; no more than the
// buffers hold, the rest left for the next call; nothing waiting is would-block.
TEST(TunIo, BatchedReceiveKeepsDatagramsApartAndInOrder) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sp), 0);
  const std::vector<std::vector<uint8_t>> sent = {{1, 2, 3}, {}, std::vector<uint8_t>(40, 9), {4}, {5, 6}};
  for (const auto& datagram : sent) ASSERT_EQ(write(sp[1], datagram.data(), datagram.size()), ssize_t(datagram.size()));
  std::vector<std::vector<uint8_t>> storage(4, std::vector<uint8_t>(16, 0xee));
  std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<size_t> lengths(4, 99);
  auto first = receive_packets(sp[0], buffers, lengths);
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, 4u);
  EXPECT_EQ(lengths, (std::vector<size_t>{3, 0, 16, 1}));
  EXPECT_EQ(std::vector<uint8_t>(storage[0].begin(), storage[0].begin() + 3), sent[0]);
  EXPECT_EQ(storage[2], std::vector<uint8_t>(16, 9));
  EXPECT_EQ(storage[3][0], 4);
  auto rest = receive_packets(sp[0], buffers, lengths);
  ASSERT_TRUE(rest);
  ASSERT_EQ(*rest, 1u);
  EXPECT_EQ(lengths[0], 2u);
  auto none = receive_packets(sp[0], buffers, lengths);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().value(), EAGAIN);
  close(sp[0]);
  close(sp[1]);
}

// Batches of packets: a datagram socket takes them in order, each whole, until
// it is full (then as many as fit, then would-block); other descriptors take
// them one write at a time. Only datagram sockets are told apart as such.
TEST(TunIo, BatchedWritesKeepPacketsWholeAndInOrder) {
  struct Case {
    const char* name;
    int type;  // socket type, or 0 for a pipe
    bool datagrams;
  };
  for (const Case& c : {Case{"datagram pair", SOCK_DGRAM, true}, Case{"seqpacket pair", SOCK_SEQPACKET, true},
                        Case{"stream pair", SOCK_STREAM, false}, Case{"pipe", 0, false}}) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    int ends[2];
    ASSERT_EQ(c.type ? socketpair(AF_UNIX, c.type, 0, ends) : pipe(ends), 0);
    auto d = TunDescriptor::from_owned_fd(c.type ? ends[0] : ends[1], io.get_executor());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->is_datagram_socket(), c.datagrams);
    const int reader = c.type ? ends[1] : ends[0];
    std::vector<std::vector<uint8_t>> packets;
    for (uint8_t i = 1; i <= 70; ++i) packets.push_back(std::vector<uint8_t>(size_t(i) * 20, i));  // more than one batch
    std::vector<std::span<const uint8_t>> views(packets.begin(), packets.end());
    size_t sent = 0;
    while (sent < views.size()) {
      auto written = write_packets(d->native_handle(), d->is_datagram_socket(), std::span(views).subspan(sent));
      ASSERT_TRUE(written) << written.error().message();
      ASSERT_GT(*written, 0u);
      sent += *written;
    }
    std::vector<uint8_t> got(packets.back().size());
    if (c.datagrams) {
      for (const auto& packet : packets) {
        ASSERT_EQ(read(reader, got.data(), got.size()), ssize_t(packet.size()));
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + packet.size()), packet);
      }
    }
    close(reader);
  }
  // A full datagram socket takes what fits, then says would-block.
  boost::asio::io_context io;
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, ends), 0);
  auto d = TunDescriptor::from_owned_fd(ends[0], io.get_executor());
  ASSERT_TRUE(d);
  const std::vector<uint8_t> packet(1400, 7);
  std::vector<std::span<const uint8_t>> views(64, std::span<const uint8_t>(packet));
  size_t total = 0;
  for (;;) {
    auto written = write_packets(d->native_handle(), true, views);
    if (!written) {
      EXPECT_TRUE(is_recoverable_write_pressure(written.error())) << written.error().message();
      break;
    }
    total += *written;
    ASSERT_LT(total, 1u << 20) << "the socket never filled";
  }
  EXPECT_GT(total, 0u);
  close(ends[1]);
}

TEST(TunIo, WritePressureClassification) {
  EXPECT_TRUE(is_recoverable_write_pressure(std::error_code(EAGAIN, std::generic_category())));
  EXPECT_TRUE(is_recoverable_write_pressure(std::error_code(ENOBUFS, std::generic_category())));
  EXPECT_TRUE(is_recoverable_write_pressure(std::error_code(EINTR, std::system_category())));
  EXPECT_FALSE(is_recoverable_write_pressure(std::error_code(EPIPE, std::generic_category())));
  EXPECT_FALSE(is_recoverable_write_pressure(make_error_code(tun_io_errc::partial_write)));
  EXPECT_EQ(make_error_code(tun_io_errc::partial_write).message(), "partial packet write");
}

}  // namespace
}  // namespace qc::pktstack
