#include "pktstack/tun_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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
