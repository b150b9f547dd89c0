// The descriptor loop over a datagram socket pair, the descriptor type the
// daemon hands over: one datagram is one IP packet.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tun/fd_runner.h"
#include "tun/tun_runtime.h"

namespace qc::tun {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// A zero-filled packet with `first` as its first byte and a big-endian
// 16-bit length field at `at`.
Bytes packet(std::uint8_t first, std::size_t length, std::size_t at, std::size_t field) {
  // The caller must give a length of at least at + 2, since byte 0 and the two field bytes are
  // written without a bounds check.
  Bytes p(length, 0);
  p[0] = first;
  // High byte first: a field of 1400 (0x0578) gives p[at] = 0x05 and p[at + 1] = 0x78.
  p[at] = std::uint8_t(field >> 8);
  p[at + 1] = std::uint8_t(field);
  return p;
}
// 0x45 is version 4 with a 20-byte header, and the total length at offset 2 counts the whole
// packet.
Bytes ipv4(std::size_t length, std::size_t total_field) { return packet(0x45, length, 2, total_field); }
// 0x60 is version 6, and the payload length at offset 4 leaves out the 40-byte fixed header, so
// ipv6(60, 20) is consistent.
Bytes ipv6(std::size_t length, std::size_t payload_field) { return packet(0x60, length, 4, payload_field); }

TEST(TunnelPacket, LengthsMustMatchTheHeader) {
  auto short_header = ipv4(40, 40);
  short_header[0] = 0x44;  // header length 16 bytes
  auto long_header = ipv4(40, 40);
  long_header[0] = 0x4f;  // header length 60 bytes, beyond the packet
  auto version5 = ipv4(40, 40);
  version5[0] = 0x55;
  const struct {
    const char* name;
    Bytes packet;
    bool valid;
  } cases[] = {
      {"IPv4 of exactly mtu bytes", ipv4(1400, 1400), true},
      {"IPv4 total length one more", ipv4(100, 101), false},
      {"IPv4 total length one less", ipv4(100, 99), false},
      {"IPv4 below 20 bytes", ipv4(19, 19), false},
      {"IPv4 header below 20 bytes", short_header, false},
      {"IPv4 header beyond the packet", long_header, false},
      {"IPv4 above mtu", ipv4(1401, 1401), false},
      {"IPv6 with payload", ipv6(60, 20), true},
      {"IPv6 payload length 0", ipv6(40, 0), false},
      {"IPv6 payload length off", ipv6(60, 21), false},
      {"version 5", version5, false},
      {"empty", Bytes{}, false},
  };
  // Every case is checked against an mtu of 1400: exactly 1400 passes and 1401 fails, so the limit
  // is inclusive.
  for (const auto& c : cases) EXPECT_EQ(is_valid_tunnel_packet(c.packet, 1400), c.valid) << c.name;
}

TunRuntimeConfig small_config() {
  TunRuntimeConfig config;
  config.tcp_idle_timeout = config.udp_idle_timeout = std::chrono::seconds(30);
  config.mtu = 1400;
  // Chained assignment gives all three channels the same capacity of 16.
  config.packet_channel_capacity = config.tcp_channel_capacity = config.udp_channel_capacity = 16;
  config.max_tcp_sessions = config.max_udp_sessions = 16;
  config.tcp_receive_buffer_bytes = config.tcp_send_buffer_bytes = 16384;
  return config;
}

// Starts a data plane on the engine's end of a socket pair, runs the loop
// and gives its result; `after_start` runs on the loop once it is running.
struct LoopRun {
  std::optional<std::string> result;
  std::shared_ptr<TunDiagnostics> diagnostics;
};

// The io_context is local and run for at most 20 seconds, so a loop that never ends leaves result
// empty and fails the expectations instead of hanging the test.
LoopRun run_loop(int engine_fd, std::function<void(TunRuntime&)> after_start = {}) {
  asio::io_context io;
  LoopRun out;
  auto connector = contract::DirectConnector::create(std::chrono::seconds(1), nullptr, false);
  auto outbound = TunOutbound::direct(std::make_shared<const contract::DirectConnector>(std::move(*connector)));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The diagnostics and the reference for after_start are taken here, before the runtime is
        // moved into the runner.
        auto runtime = co_await TunRuntime::start(outbound, small_config());
        if (!runtime) {
          out.result = "start: " + runtime.error().message();
          co_return;
        }
        out.diagnostics = (*runtime)->diagnostics();
        if (after_start) {
          TunRuntime& started = **runtime;
          // Posted work runs only after this coroutine next suspends, which happens inside
          // from_owned_fd or run.
          asio::post(io, [&started, after_start] { after_start(started); });
        }
        auto runner = co_await TunFdRunner::from_owned_fd(engine_fd, std::move(*runtime));
        if (!runner) {
          out.result = runner.error().message();
          co_return;
        }
        auto ran = co_await TunFdRunner::run(std::move(*runner));
        // Success is reported as "ok" and failure as the error message, so the tests compare a
        // single string.
        out.result = ran ? "ok" : ran.error().message();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  return out;
}

class TunFdLoop : public ::testing::Test {
 protected:
  // Datagrams keep their boundaries, so each send arrives as one packet and an empty send is still
  // delivered. fds_[0] goes to the engine, which closes it, so TearDown closes only fds_[1].
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override { close(fds_[1]); }
  void send_datagram(const Bytes& packet) {
    // Anything short of the full size means the packet was not sent whole.
    ASSERT_EQ(send(fds_[1], packet.data(), packet.size(), 0), ssize_t(packet.size()));
  }
  // The engine's end is closed once the peer's datagrams are refused.
  bool engine_end_closed() {
    const std::uint8_t byte = 0x45;
    // MSG_DONTWAIT keeps a full buffer on a still-open engine end from blocking the check.
    return send(fds_[1], &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(TunFdLoop, InvalidPacketsAreDroppedAndAnEmptyDatagramEndsTheLoop) {
  auto version5 = ipv4(40, 40);
  version5[0] = 0x55;
  // All four datagrams are queued before the loop starts, with the empty one last, so the three
  // invalid ones are read and dropped first.
  send_datagram(ipv4(100, 101));
  send_datagram(ipv6(40, 0));
  send_datagram(version5);
  send_datagram(Bytes{});
  const auto run = run_loop(fds_[0]);
  EXPECT_EQ(run.result, "TUN file descriptor closed");
  // A default snapshot shows that the dropped packets left no trace in the diagnostics.
  EXPECT_EQ(run.diagnostics->snapshot(), TunDiagnosticsSnapshot{});
  EXPECT_TRUE(engine_end_closed());
}

TEST_F(TunFdLoop, ShutdownEndsTheLoopWithSuccessAndClosesTheDescriptor) {
  // Shutdown is signalled from inside the running loop, and it must end the loop with success.
  const auto run = run_loop(fds_[0], [](TunRuntime& runtime) { runtime.shutdown_sender()->send(true); });
  EXPECT_EQ(run.result, "ok");
  EXPECT_TRUE(engine_end_closed());
}

TEST(TunFdLoopSetup, InvalidDescriptorIsRefused) {
  // -1 is refused before any read, and there is no descriptor to check for closing.
  const auto run = run_loop(-1);
  EXPECT_EQ(run.result, "TUN file descriptor is invalid");
}

}  // namespace
}  // namespace qc::tun
