// UDP backends of proxy outbounds against our test servers on loopback:
// Hysteria 2 datagrams (Go server) and XUDP sessions over VLESS with REALITY
// and Vision, alone and as the candidates of a pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hysteria2/client.h"
#include "hysteria2/tests/go_peer.h"
#include "outbounds/vless_outbound.h"
#include "outbounds/hysteria2_outbound.h"
#include "tun/pool.h"
#include "tun/udp_backend.h"
#include "udp_peers.h"
#include "support/run_with_limit.h"
#include "vless/tests/e2e_support.h"

namespace qc::tun::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every datagram claims this as its original destination while its target is the loopback echo
// server; collect counts any answer whose source is not this address as wrong, so the backend must
// answer from the address the flow sent to.
const UdpPeer kSentTo{asio::ip::make_address("10.77.0.1"), 7101};
// Flows differ only by port: collect checks an answer's destination address against client_at(0)
// and files the answer under its destination port.
UdpPeer client_at(std::uint16_t port) { return {asio::ip::make_address("10.200.0.1"), port}; }

// Copies the text's characters into the byte vector a TunUdpDatagram payload is built from.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Runs `body` on `io` until it ends; false when it did not end in time.
bool run(asio::io_context& io, std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 30s) {
  // body is called once here to make the awaitable, which run_with_limit drives on io for at most
  // limit.
  return qc::testing::run_with_limit(io, body(), limit);
}

// Result of one exchange: the answers of each client port, and how many answers came back with the
// wrong source or destination address.
struct Exchange {
  std::map<std::uint16_t, std::vector<std::string>> answers;  // by client port, in arrival order
  std::size_t wrong_addresses = 0;
};

// Waits on the calling coroutine's executor, so the polling loops below yield to the backend
// instead of spinning.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// One backend of an outbound, fed like the dispatch feeds it: datagrams from
// client ports of 10.200.0.1 sent to 10.77.0.1:7101, bound for the loopback echo server.
class Driver {
 public:
  // The Driver owns the backend it spawns; the datagrams it sends all name target_ as their
  // destination, and the same diagnostics object is shared with the test, which reads the counters
  // afterwards.
  Driver(asio::any_io_executor executor, TunOutbound outbound, std::uint16_t echo_port,
         std::shared_ptr<TunDiagnostics> diagnostics, SampleObserver observer = {})
      : backend_(spawn_udp_backend(executor, std::move(outbound), {64, 30s, diagnostics}, std::move(observer))),
        target_(*contract::Destination::parse("127.0.0.1", echo_port)),
        diagnostics_(std::move(diagnostics)) {}

  // A datagram from client port `port` to kSentTo, aimed at the echo server; each hand-off is
  // expected to return false.
  void send(std::uint16_t port, const std::string& payload) {
    EXPECT_FALSE(offer_udp(backend_.input, TunUdpDatagram{bytes_of(payload), client_at(port), kSentTo, target_},
                           *diagnostics_));
  }
  // Gathers answers until `count` arrived or `limit` passed.
  asio::awaitable<void> collect(std::size_t count, std::chrono::milliseconds limit = 10s) {
    // The deadline is checked on every pass, and an empty output costs a 10 ms sleep, so the loop
    // never blocks on the backend.
    const auto end = std::chrono::steady_clock::now() + limit;
    // received_ is kept across calls, so counts are cumulative: collect(1) followed by collect(2)
    // waits for exactly one more answer.
    while (received_ < count && std::chrono::steady_clock::now() < end) {
      auto answer = backend_.output.try_receive();
      if (!answer) {
        co_await sleep_for(10ms);
        continue;
      }
      ++received_;
      // An answer must come back from the address the flow sent to and go to the client address;
      // its port alone tells the flows apart.
      if (answer->source != kSentTo || answer->destination.address() != client_at(0).address()) ++got.wrong_addresses;
      got.answers[answer->destination.port()].emplace_back(answer->payload.begin(), answer->payload.end());
    }
  }
  // The backend counts as running as long as its input channel has not been closed.
  bool running() const { return !backend_.input.is_closed(); }

  Exchange got;

 private:
  UdpBackend backend_;
  contract::Destination target_;
  std::shared_ptr<TunDiagnostics> diagnostics_;
  std::size_t received_ = 0;
};

// Sends every payload of each client port through one backend and gathers the answers.
asio::awaitable<Exchange> exchange(TunOutbound outbound, std::uint16_t echo_port,
                                   std::map<std::uint16_t, std::vector<std::string>> payloads,
                                   std::shared_ptr<TunDiagnostics> diagnostics, SampleObserver observer = {}) {
  Driver driver(co_await asio::this_coro::executor, std::move(outbound), echo_port, diagnostics, std::move(observer));
  // Counts every payload of every port: two_flows() sends two to each of two ports, so four
  // answers are awaited.
  std::size_t expected = 0;
  for (const auto& [port, list] : payloads) {
    for (const auto& payload : list) {
      driver.send(port, payload);
      ++expected;
    }
  }
  // Returns after all expected answers or after collect's 10 s default, so missing answers show up
  // in the comparison, not as a hang.
  co_await driver.collect(expected);
  co_return driver.got;
}

// Two flows, one with a datagram that needs several Hysteria 2 fragments.
std::map<std::uint16_t, std::vector<std::string>> two_flows() {
  // Port 5001 and port 5002 each send two datagrams, a short one and a longer pattern.
  return {{5001, {"one", pattern(3000, 3)}}, {5002, {"two", pattern(200, 4)}}};
}

void expect_echoed(const Exchange& got, const std::map<std::uint16_t, std::vector<std::string>>& sent) {
  EXPECT_EQ(got.wrong_addresses, 0u);
  // Fails early when a port got no answer, since at() below requires every sent port to be
  // present.
  ASSERT_EQ(got.answers.size(), sent.size());
  for (const auto& [port, list] : sent) {
    SCOPED_TRACE(port);
    // Answers of one flow may overtake each other; compare as sets.
    auto answers = got.answers.at(port);
    auto expected = list;
    std::sort(answers.begin(), answers.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(answers, expected);
  }
}

class UdpProxyBackends : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test of the fixture skips without the Go binary, the REALITY-only ones too.
    if (!std::filesystem::exists(hysteria2::testing::server_binary())) GTEST_SKIP() << "Go test server was not built";
  }

  // Connects on the fixture's io and returns an empty pointer when the connection fails, which the
  // tests assert on.
  std::shared_ptr<hysteria2::Hysteria2Client> hysteria(hysteria2::testing::GoPeer& peer) {
    core::Hysteria2Config fields;
    fields.server_name = "hy2.test";
    fields.authentication = core::SecretString(std::string("secret"));
    fields.pin_sha256 = peer.pin();
    hysteria2::Hysteria2RuntimeOptions options{peer.endpoint(), 80'000'001,
                                               contract::TimeoutPolicy::create(3s, 3s, 30s).value(), {}, false};
    auto config = hysteria2::Hysteria2ClientConfig::from_endpoint(std::move(fields), std::move(options)).value();
    std::shared_ptr<hysteria2::Hysteria2Client> client;
    EXPECT_TRUE(run(io, [&]() -> asio::awaitable<void> {
      auto connected = co_await hysteria2::Hysteria2Client::connect(std::move(config));
      if (connected) client = *connected;
    }));
    return client;
  }

  std::shared_ptr<vless::VlessRealityVisionClient> vless(reality_peer::ServerProcess& server) {
    return vless::testing::make_client(server, {});
  }

  asio::io_context io;
  std::shared_ptr<TunDiagnostics> diagnostics = std::make_shared<TunDiagnostics>();
  // Listens on loopback in the test's own namespace; port 0 takes a free port, which each test
  // reads through echo.port().
  UdpEchoServer echo{UdpPeer(asio::ip::make_address("127.0.0.1"), 0)};
};

TEST_F(UdpProxyBackends, HysteriaFlowsShareTheSessionAndGetTheirOwnAnswers) {
  hysteria2::testing::GoPeer peer({});
  ASSERT_TRUE(peer.ready());
  auto client = hysteria(peer);
  ASSERT_TRUE(client);
  Exchange got;
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    got = co_await exchange(outbounds::hysteria2(client), echo.port(), two_flows(), diagnostics);
  }));
  expect_echoed(got, two_flows());
  EXPECT_EQ(echo.peers().size(), 2u);  // one relay socket per flow on the server
  EXPECT_EQ(diagnostics->snapshot().udp_flow_errors, 0u);
  EXPECT_EQ(diagnostics->snapshot().udp_packet_drops, 0u);
}

TEST_F(UdpProxyBackends, HysteriaWithoutServerUdpCountsEveryDatagramAndKeepsRunning) {
  hysteria2::testing::GoPeer peer({});
  ASSERT_TRUE(peer.ready());
  // With this setting the client reports no UDP support, as asserted below, before any datagram is
  // sent.
  ASSERT_TRUE(peer.set("udp-header", "none"));
  auto client = hysteria(peer);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->udp_supported());
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    Driver driver(co_await asio::this_coro::executor, outbounds::hysteria2(client), echo.port(), diagnostics);
    for (int i = 0; i < 3; ++i) driver.send(5001, "lost");
    // Waits half a second for an answer that must not arrive; all three datagrams must end as flow
    // errors and none may reach the echo server.
    co_await driver.collect(1, 500ms);
    EXPECT_TRUE(driver.got.answers.empty());
    EXPECT_TRUE(driver.running());
  }));
  EXPECT_EQ(diagnostics->snapshot().udp_flow_errors, 3u);
  EXPECT_TRUE(echo.received_sizes().empty());
}

TEST_F(UdpProxyBackends, HysteriaFlowsCarryOnOverTheReconnectedSession) {
  hysteria2::testing::GoPeer peer({});
  ASSERT_TRUE(peer.ready());
  auto client = hysteria(peer);
  ASSERT_TRUE(client);
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    Driver driver(co_await asio::this_coro::executor, outbounds::hysteria2(client), echo.port(), diagnostics);
    driver.send(5001, "before");
    co_await driver.collect(1);
    peer.command("drop");
    // Waits up to 100 × 20 ms = 2 s for the client to notice the dropped connection, either as a
    // failure or as a reconnect already done.
    for (int i = 0; i < 100 && !client->connection_failed() && client->reconnect_count() == 0; ++i) {
      co_await sleep_for(20ms);
    }
    // The first datagram after the drop finds the closed connection, reconnects and goes out.
    driver.send(5001, "after");
    co_await driver.collect(2);
    EXPECT_TRUE(driver.running());
    // Both answers of the one flow arrive, in order, across the reconnect.
    EXPECT_EQ(driver.got.answers[5001], (std::vector<std::string>{"before", "after"}));
  }));
  // Exactly one reconnect: the drop caused it and nothing after it did.
  EXPECT_EQ(client->reconnect_count(), 1u);
}

TEST_F(UdpProxyBackends, VlessFlowsOpenOneXudpSessionEach) {
  reality_peer::ServerProcess server(vless::testing::server_binary(), vless::testing::server_settings());
  ASSERT_TRUE(server.ready());
  auto client = vless(server);
  ASSERT_TRUE(client);
  std::vector<bool> samples;
  Exchange got;
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    // The observer records whether each open of a flow's session succeeded.
    got = co_await exchange(outbounds::vless(client), echo.port(), two_flows(), diagnostics,
                            [&](std::chrono::nanoseconds, bool ok) { samples.push_back(ok); });
  }));
  expect_echoed(got, two_flows());
  EXPECT_EQ(samples, (std::vector<bool>{true, true}));  // one open per flow, both succeeded
  // The server's report of a request reaches its output reader after the echo
  // may have: wait for it, boundedly, before counting.
  for (int i = 0; i < 500 && server.count_events("vless-request command=3") < 2; ++i)
    std::this_thread::sleep_for(10ms);
  // Two requests with this event text: one session opened per flow, not one per datagram.
  EXPECT_EQ(server.count_events("vless-request command=3"), 2u);
  EXPECT_EQ(diagnostics->snapshot().udp_flow_errors, 0u);
}

TEST_F(UdpProxyBackends, FailedVlessOpenIsSampledCountedAndRetriedByTheNextDatagram) {
  std::shared_ptr<vless::VlessRealityVisionClient> client;
  {
    reality_peer::ServerProcess server(vless::testing::server_binary(), vless::testing::server_settings());
    ASSERT_TRUE(server.ready());
    // The client outlives the server process that ends at the brace below.
    client = vless(server);
  }  // the server is gone: every open is refused
  ASSERT_TRUE(client);
  std::vector<bool> samples;
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    Driver driver(co_await asio::this_coro::executor, outbounds::vless(client), echo.port(), diagnostics,
                  [&](std::chrono::nanoseconds, bool ok) { samples.push_back(ok); });
    driver.send(5001, "first");
    // Waits up to 5 s for the first open to fail before sending again, so the second datagram
    // makes a second open attempt.
    for (int i = 0; i < 250 && diagnostics->snapshot().udp_flow_errors < 1; ++i) co_await sleep_for(20ms);
    driver.send(5001, "second");
    for (int i = 0; i < 250 && diagnostics->snapshot().udp_flow_errors < 2; ++i) co_await sleep_for(20ms);
    EXPECT_TRUE(driver.running());
  }));
  EXPECT_EQ(samples, (std::vector<bool>{false, false}));  // one sample per open attempt
  EXPECT_EQ(diagnostics->snapshot().udp_flow_errors, 2u);
}

TEST_F(UdpProxyBackends, PoolFlowsLeaveThroughTheUdpCandidate) {
  hysteria2::testing::GoPeer peer({});
  reality_peer::ServerProcess server(vless::testing::server_binary(), vless::testing::server_settings());
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(server.ready());
  auto hy2 = hysteria(peer);
  auto vl = vless(server);
  ASSERT_TRUE(hy2 && vl);
  // Candidate 0 is VLESS and candidate 1 is Hysteria 2.
  auto pool = TunOutboundPool::create({outbounds::vless(vl), outbounds::hysteria2(hy2)});
  ASSERT_TRUE(pool);
  (*pool)->advance_udp(0);  // new UDP flows now take candidate 1 (Hysteria 2)
  ASSERT_EQ((*pool)->udp_index(), 1u);
  Exchange got;
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    got = co_await exchange(TunOutbound::pool(*pool), echo.port(), two_flows(), diagnostics);
  }));
  expect_echoed(got, two_flows());
  // No VLESS request at all reached the REALITY server, so none of the flows went out through
  // candidate 0.
  EXPECT_EQ(server.count_events("vless-request"), 0u);
  EXPECT_EQ(diagnostics->snapshot().udp_flow_errors, 0u);
}

}  // namespace
}  // namespace qc::tun::testing
