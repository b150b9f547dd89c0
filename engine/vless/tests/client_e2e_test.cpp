// The client against the independent REALITY test server (OpenSSL TLS 1.3
// server): byte-exact TCP and UDP both ways, Vision's direct switch, byte
// accounting, time-outs, the wrong server key and the cover path.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "e2e_support.h"
#include "vless/udp_session.h"

namespace qc::vless::testing {
namespace {

using reality_peer::ServerProcess;

// Result of one echo_through run: error holds the first step that failed, echoed holds the bytes
// read back, and raw_read records whether reads had switched to the raw socket.
struct Exchange {
  Bytes echoed;
  std::optional<VlessRealityVisionRuntimeError> error;
  bool raw_read = false;
};

// Opens a TCP stream to `target`, writes `chunks` one write each, reads back
// the same total and closes.
asio::awaitable<Exchange> echo_through(std::shared_ptr<VlessRealityVisionClient> client, contract::Destination target,
                                       std::vector<Bytes> chunks) {
  Exchange result;
  auto stream = co_await client->open_tcp(target);
  if (!stream) {
    result.error = stream.error();
    co_return result;
  }
  std::size_t total = 0;
  for (const auto& chunk : chunks) {
    total += chunk.size();
    auto written = co_await (*stream)->write_all(chunk);
    if (!written) {
      result.error = written.error();
      co_return result;
    }
  }
  // All writes finish before any read; the echo returns bytes in order, so reading `total` bytes
  // gets back exactly what was sent.
  auto echoed = co_await read_exactly(**stream, total);
  if (!echoed) {
    result.error = echoed.error();
    co_return result;
  }
  result.echoed = std::move(*echoed);
  // Read after the data arrives and before close(), so it shows whether the stream switched during
  // the exchange.
  result.raw_read = (*stream)->raw_read_mode();
  auto closed = co_await (*stream)->close();
  if (!closed) result.error = closed.error();
  co_return result;
}

// Each test gets its own io_context and its own TCP echo target; both end with the test.
class RealityClient : public ::testing::Test {
 protected:
  asio::io_context io;
  TcpEcho echo;
};

// Writes 5 and then 300000 bytes, 300005 in total, checks that the same bytes come back, and
// checks the server's log of frame sizes against the client's counters.
TEST_F(RealityClient, TcpBytesExactBothWaysWithAccounting) {
  ServerProcess server(server_binary(), server_settings());
  ASSERT_TRUE(server.ready());
  auto client = make_client(server, {});
  ASSERT_TRUE(client);
  Bytes first = pattern(5, 1);
  Bytes big = pattern(300000, 7);
  auto result = run_on_loop(io, echo_through(client, loopback(echo.port()), {first, big}));
  ASSERT_FALSE(result.error) << result.error->message();
  Bytes expected = first;
  expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(result.echoed, expected);
  EXPECT_FALSE(result.raw_read);

  // Uplink: header 44 + opening frame 21+256, first write frame 5+256 around 5 bytes.
  EXPECT_NE(server.wait_event("vless-request command=1 vision=1 header=44"), "");
  EXPECT_NE(server.wait_event("vision-uplink-frame command=0 content=0 padding=256 size=277"), "");
  EXPECT_NE(server.wait_event("vision-uplink-frame command=1 content=5 padding=256 size=266"), "");
  // Uplink and downlink count only payload, so both equal the 300005 bytes sent and echoed.
  auto counters = client->counters()->snapshot();
  EXPECT_EQ(counters.uplink_bytes, expected.size());
  EXPECT_EQ(counters.downlink_bytes, expected.size());
  // Header, opening frame, first write's framing and the 2-byte response prefix.
  EXPECT_EQ(counters.protocol_overhead_bytes, 44u + 277u + 261u + 2u);
  // close() sends close_notify, and the server must log it.
  EXPECT_NE(server.wait_event("client-close-notify"), "");
}

// With the "direct" setting the server sends Vision's direct command; after it the client reads
// the raw socket, so raw_read must be true and the bytes must still arrive exact.
TEST_F(RealityClient, VisionDirectSwitchReadsRawSocket) {
  ServerProcess server(server_binary(), server_settings({"direct"}));
  ASSERT_TRUE(server.ready());
  auto client = make_client(server, {});
  ASSERT_TRUE(client);
  Bytes data = pattern(200000, 3);
  auto result = run_on_loop(io, echo_through(client, loopback(echo.port()), {pattern(10, 9), data}));
  ASSERT_FALSE(result.error) << result.error->message();
  Bytes expected = pattern(10, 9);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(result.echoed, expected);
  EXPECT_TRUE(result.raw_read);
  EXPECT_NE(server.wait_event("direct-switch"), "");
}

// With the "short-reads" setting the server's data comes in pieces the client has to put back
// together; padding 0 makes the opening frame 21 bytes, a 16-byte id and a 5-byte header, where
// padding 256 gave 277.
TEST_F(RealityClient, ShortRecordsReassemble) {
  ServerProcess server(server_binary(), server_settings({"short-reads"}));
  ASSERT_TRUE(server.ready());
  auto client = make_client(server, {.padding = 0});
  ASSERT_TRUE(client);
  Bytes data = pattern(5000, 5);
  auto result = run_on_loop(io, echo_through(client, loopback(echo.port()), {data}));
  ASSERT_FALSE(result.error) << result.error->message();
  EXPECT_EQ(result.echoed, data);
  EXPECT_NE(server.wait_event("vision-uplink-frame command=0 content=0 padding=0 size=21"), "");
}

// Each server fault must reach echo_through as an error with its own message, not as a short or
// empty echo.
TEST_F(RealityClient, ServerFaultsEndTheStreamWithTheirErrors) {
  struct Case {
    const char* fault;
    const char* text;
  } cases[] = {
      {"bad-padding", "Vision command is invalid"},
      {"mid-frame-close", "TLS peer closed the connection"},
  };
  for (const auto& c : cases) {
    ServerProcess server(server_binary(), server_settings({c.fault}));
    ASSERT_TRUE(server.ready());
    auto client = make_client(server, {});
    auto result = run_on_loop(io, echo_through(client, loopback(echo.port()), {pattern(64, 1)}));
    ASSERT_TRUE(result.error) << c.fault;
    EXPECT_EQ(result.error->message(), c.text) << c.fault;
  }
}

// Frames from the server carry another user id, so the client hands the whole frame up as data;
// the echoed data starts after the 21 bytes of id and header.
TEST_F(RealityClient, ForeignUserIdInServerFramesPassesThroughUnchanged) {
  ServerProcess server(server_binary(), server_settings({"wrong-uuid"}));
  ASSERT_TRUE(server.ready());
  auto client = make_client(server, {});
  Bytes data = pattern(40, 2);
  // An inline coroutine is used so the stream is not closed and reads are not held to the payload
  // length.
  auto result = run_on_loop(io, [&]() -> asio::awaitable<Exchange> {
    Exchange out;
    auto stream = co_await client->open_tcp(loopback(echo.port()));
    if (!stream) { out.error = stream.error(); co_return out; }
    (void)co_await (*stream)->write_all(data);
    // The frame (16-byte id, 5-byte header, content, padding) comes back whole.
    auto got = co_await read_exactly(**stream, 21 + data.size());
    if (got) out.echoed = *got;
    co_return out;
  }());
  ASSERT_FALSE(result.error);
  // read_exactly may return more than asked for, so padding can follow the data.
  ASSERT_GE(result.echoed.size(), 21 + data.size());
  // Bytes 21 up to 61 must be the 40 bytes that were written.
  EXPECT_EQ(Bytes(result.echoed.begin() + 21, result.echoed.begin() + 21 + static_cast<long>(data.size())), data);
}

TEST_F(RealityClient, WrongServerKeyReachesCoverAndIsRefused) {
  ServerProcess server(server_binary(), server_settings());
  ASSERT_TRUE(server.ready());
  // Another server's key: the token does not open, the server hands the
  // connection to its cover site, which the client browses once.
  auto client = make_client(server, {.public_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"});
  ASSERT_TRUE(client);
  auto result = run_on_loop(io, echo_through(client, loopback(echo.port()), {pattern(3, 3)}));
  // The client never reaches the VLESS stage: the cover site's certificate fails REALITY
  // verification.
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->message(), "REALITY certificate verification failed");
  EXPECT_NE(server.wait_event("reality-refused token does not open"), "");
  EXPECT_NE(server.wait_event("cover-request h2 authority=reality.test"), "");
  // The client makes exactly one cover request and sends no VLESS request.
  EXPECT_EQ(server.count_events("cover-request"), 1u);
  EXPECT_EQ(server.count_events("vless-request"), 0u);
  // Nothing was counted, because no VLESS request was ever sent.
  EXPECT_EQ(client->counters()->snapshot(), contract::ConnectionCounterSnapshot{});
}

TEST_F(RealityClient, CoverBrowseCarriesLongServerNames) {
  // 126 bytes fit the HPACK length byte; 127 need the continuation 0x7F 0x00.
  for (std::string name : {std::string(62, 'a') + "." + std::string(63, 'b'), std::string(63, 'a') + "." + std::string(63, 'b')}) {
    auto settings = server_settings();
    settings.cover_name = name;
    ServerProcess server(server_binary(), settings);
    ASSERT_TRUE(server.ready());
    auto client = make_client(server, {.public_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", .server_name = name});
    // With no chunks the failure can only come from open_tcp.
    auto result = run_on_loop(io, echo_through(client, loopback(echo.port()), {}));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), "REALITY certificate verification failed");
    EXPECT_NE(server.wait_event("cover-request h2 authority=" + name), "") << name.size();
  }
}

TEST_F(RealityClient, UnknownShortIdAndUntrustedCoverAreRefused) {
  ServerProcess server(server_binary(), server_settings());
  ASSERT_TRUE(server.ready());
  // The cover's certificate does not chain to the platform roots: the TLS
  // layer itself refuses it, so no request is sent.
  auto client = make_client(server, {.short_id = "ffff", .trust_test_ca = false});
  auto result = run_on_loop(io, echo_through(client, loopback(echo.port()), {pattern(3, 3)}));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->message(), "REALITY certificate verification failed");
  EXPECT_NE(server.wait_event("reality-refused unknown short id"), "");
  EXPECT_EQ(server.count_events("cover-request"), 0u);
}

// With "no-handshake" the server accepts the connection but never completes the handshake; the 300
// ms bound must fire well inside 5 s, long before run_on_loop's 30 s limit.
TEST_F(RealityClient, HandshakeAndConnectTimeOuts) {
  ServerProcess silent(server_binary(), server_settings({"no-handshake"}));
  ASSERT_TRUE(silent.ready());
  auto client = make_client(silent, {.handshake = std::chrono::milliseconds(300)});
  auto started = std::chrono::steady_clock::now();
  auto result = run_on_loop(io, echo_through(client, loopback(echo.port()), {}));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->message(), "REALITY handshake timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // Nothing listens on a closed loopback port: the connect fails at once.
  unsigned short closed_port = 0;
  ::close(bind_loopback(SOCK_STREAM, closed_port));
  // The silent server's key only makes the config valid; the connect to the closed port fails
  // before any handshake.
  ClientSettings refused{.public_key = silent.public_key()};
  auto config = VlessRealityVisionClientConfig::from_endpoint(endpoint_for(refused), options_for(closed_port, refused));
  auto dead = VlessRealityVisionClient::create(std::move(*config));
  auto failed = run_on_loop(io, echo_through(*dead, loopback(echo.port()), {}));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "TCP connection failed");
}

// Records the descriptor of every socket it is asked to protect, and refuses them all when
// constructed with false.
class RecordingProtector : public contract::SocketProtector {
 public:
  explicit RecordingProtector(bool allow) : allow_(allow) {}
  Expected<void, contract::RuntimeContractError> protect(contract::PlatformSocket socket) override {
    seen.push_back(socket.fd());
    if (!allow_) return unexpected(contract::RuntimeContractError::ProtectionRejected);
    return {};
  }
  std::vector<int> seen;

 private:
  bool allow_;
};

TEST_F(RealityClient, SocketProtectorSeesEverySocketAndCanRefuse) {
  ServerProcess server(server_binary(), server_settings());
  ASSERT_TRUE(server.ready());
  auto allow = std::make_shared<RecordingProtector>(true);
  auto client = make_client(server, {.protector = allow});
  auto ok = run_on_loop(io, echo_through(client, loopback(echo.port()), {pattern(8, 8)}));
  ASSERT_FALSE(ok.error) << ok.error->message();
  // One TCP stream opens one socket, so the protector is asked exactly once.
  EXPECT_EQ(allow->seen.size(), 1u);

  auto refuse = std::make_shared<RecordingProtector>(false);
  auto refused = make_client(server, {.protector = refuse});
  auto failed = run_on_loop(io, echo_through(refused, loopback(echo.port()), {pattern(8, 8)}));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "platform socket protection failed");
}

// The outer client reaches the server through a stream opened by the relay client; both end at the
// same test server, which logs two accepted REALITY sessions.
TEST_F(RealityClient, StreamThroughUpstreamRelay) {
  ServerProcess server(server_binary(), server_settings());
  ASSERT_TRUE(server.ready());
  auto relay = make_client(server, {});
  auto outer = make_client(server, {.relay = relay});
  ASSERT_TRUE(relay && outer);
  Bytes data = pattern(70000, 4);
  auto result = run_on_loop(io, echo_through(outer, loopback(echo.port()), {pattern(3, 1), data}));
  ASSERT_FALSE(result.error) << result.error->message();
  Bytes expected = pattern(3, 1);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(result.echoed, expected);
  // Two REALITY sessions: the relay's to the server, and the inner one.
  EXPECT_EQ(server.count_events("reality-accepted"), 2u);

  // A relay that cannot reach the egress reports that, not its own error.
  ServerProcess silent(server_binary(), server_settings({"no-handshake"}));
  // A short handshake bound makes the relay fail quickly; the outer client must report the relay
  // failure, not a failure of its own handshake.
  auto broken_relay = make_client(silent, {.handshake = std::chrono::milliseconds(200)});
  auto behind = make_client(server, {.relay = broken_relay});
  auto failed = run_on_loop(io, echo_through(behind, loopback(echo.port()), {}));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "relay connection to the egress failed");
}

// ---- UDP over XUDP ---------------------------------------------------------

struct UdpOutcome {
  // Packets received in order, and the error run() ended with, if any.
  std::vector<XudpPacket> packets;
  std::optional<VlessRealityVisionRuntimeError> error;
};

// Sends `datagrams` one by one, waits for `expect` packets, then closes the
// uplink and lets run() finish.
asio::awaitable<UdpOutcome> udp_exchange(std::shared_ptr<VlessRealityVisionClient> client, contract::Destination target,
                                         std::vector<Bytes> datagrams, std::size_t expect) {
  UdpOutcome outcome;
  auto session = co_await client->open_udp(target);
  if (!session) {
    outcome.error = session.error();
    co_return outcome;
  }
  // Uplink datagrams go into run() through up_tx, and answers come back out through down_rx; the
  // capacity of 64 exceeds any list the tests send.
  auto [up_tx, up_rx] = kit::make_channel<Bytes>(64);
  auto [down_tx, down_rx] = kit::make_channel<XudpPacket>(64);
  auto executor = co_await asio::this_coro::executor;
  std::optional<Expected<void, VlessRealityVisionRuntimeError>> ended;
  // The session is moved into a shared_ptr that the spawned coroutine holds; that coroutine also
  // writes `ended` by reference, which works because this frame waits for `ended` before it
  // returns.
  std::shared_ptr<VlessRealityVisionUdpSession> owned(std::move(*session));
  asio::co_spawn(executor, [&, owned, rx = std::move(up_rx), tx = std::move(down_tx)]() mutable -> asio::awaitable<void> {
    ended.emplace(co_await owned->run(std::move(rx), std::move(tx)));
  }, asio::detached);
  for (auto& d : datagrams) {
    (void)up_tx.try_send(std::move(d));
    // One at a time, so the first frame is the only padded one.
    asio::steady_timer pause(executor, std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
  // Stops early if the downlink channel closes, for example when the server ends the session.
  while (outcome.packets.size() < expect) {
    auto packet = co_await down_rx.receive();
    if (!packet) break;
    outcome.packets.push_back(std::move(*packet));
  }
  { auto drop = std::move(up_tx); }
  // Polls every 5 ms until the spawned run() has stored its result.
  while (!ended) {
    asio::steady_timer pause(executor, std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (!*ended) outcome.error = ended->error();
  co_return outcome;
}

// Sends 5 and 1200 bytes; the answers carry the 3-byte "re:" prefix, so downlink is 8 + 1203. The
// first frame's content of 21 is the 5-byte datagram plus 16 bytes of XUDP framing, and the
// overhead adds up to 37 + 277 + 261 + 64 + 2 = 641.
TEST_F(RealityClient, UdpDatagramsBothWaysWithAccounting) {
  ServerProcess server(server_binary(), server_settings());
  ASSERT_TRUE(server.ready());
  UdpEcho udp;
  auto client = make_client(server, {});
  auto outcome = run_on_loop(io, udp_exchange(client, loopback(udp.port()), {pattern(5, 1), pattern(1200, 2)}, 2));
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  ASSERT_EQ(outcome.packets.size(), 2u);
  Bytes first = {'r', 'e', ':'};
  Bytes five = pattern(5, 1);
  first.insert(first.end(), five.begin(), five.end());
  EXPECT_EQ(outcome.packets[0].payload, first);
  EXPECT_EQ(outcome.packets[0].source, loopback(udp.port()));
  EXPECT_EQ(outcome.packets[1].payload.size(), 1203u);
  EXPECT_NE(server.wait_event("vless-request command=3 vision=1 header=37"), "");
  EXPECT_NE(server.wait_event("xudp-frame status=1 length=12 data=5"), "");
  EXPECT_NE(server.wait_event("xudp-frame status=2 length=12 data=1200"), "");
  EXPECT_NE(server.wait_event("vision-uplink-frame command=1 content=21 padding=256"), "");
  EXPECT_NE(server.wait_event("client-close-notify"), "");

  auto counters = client->counters()->snapshot();
  EXPECT_EQ(counters.uplink_bytes, 5u + 1200u);
  EXPECT_EQ(counters.downlink_bytes, 8u + 1203u);
  // Mux header 37, opening frame 277, first frame's Vision framing 261, XUDP
  // framing 16 per datagram each way, response prefix 2.
  EXPECT_EQ(counters.protocol_overhead_bytes, 37u + 277u + 261u + 16u * 4 + 2u);
}

// The largest answer the test server relays (16,384 bytes) makes a frame
// longer than one TLS record: it comes out of several reads and arrives whole.
TEST_F(RealityClient, UdpAnswerLongerThanOneRecordArrivesWhole) {
  ServerProcess server(server_binary(), server_settings());
  ASSERT_TRUE(server.ready());
  UdpEcho udp;
  auto client = make_client(server, {});
  // 16381 bytes plus the 3-byte "re:" prefix makes the 16384-byte answer.
  const Bytes sent = pattern(16381, 5);
  auto outcome = run_on_loop(io, udp_exchange(client, loopback(udp.port()), {sent}, 1));
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  ASSERT_EQ(outcome.packets.size(), 1u);
  Bytes expected = {'r', 'e', ':'};
  expected.insert(expected.end(), sent.begin(), sent.end());
  EXPECT_EQ(outcome.packets[0].payload, expected);
}

// Addressless frames still report the target as their source, and only the 3 + 4 bytes of the real
// answer count as downlink. With "xudp-end" the server ends the session before the second expected
// packet arrives.
TEST_F(RealityClient, UdpServerFramesVariants) {
  UdpEcho udp;
  {
    ServerProcess server(server_binary(), server_settings({"xudp-addressless", "xudp-keepalive"}));
    auto client = make_client(server, {});
    auto outcome = run_on_loop(io, udp_exchange(client, loopback(udp.port()), {pattern(4, 4)}, 1));
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    ASSERT_EQ(outcome.packets.size(), 1u);
    EXPECT_EQ(outcome.packets[0].source, loopback(udp.port()));
    // The keep-alive's 4 data bytes are not payload.
    EXPECT_EQ(client->counters()->snapshot().downlink_bytes, 7u);
  }
  {
    ServerProcess server(server_binary(), server_settings({"xudp-end"}));
    auto client = make_client(server, {});
    auto outcome = run_on_loop(io, udp_exchange(client, loopback(udp.port()), {pattern(4, 4)}, 2));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message(), "XUDP remote closed the session");
  }
}

// No datagram and no expected packet: the uplink closes at once, and run() must end cleanly with
// close_notify and no XUDP frame.
TEST_F(RealityClient, UdpUplinkClosedBeforeAnyDatagram) {
  ServerProcess server(server_binary(), server_settings());
  UdpEcho udp;
  auto client = make_client(server, {});
  auto outcome = run_on_loop(io, udp_exchange(client, loopback(udp.port()), {}, 0));
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  EXPECT_NE(server.wait_event("client-close-notify"), "");
  EXPECT_EQ(server.count_events("xudp-frame"), 0u);
}

}  // namespace
}  // namespace qc::vless::testing
