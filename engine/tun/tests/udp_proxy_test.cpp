// UDP backends of proxy outbounds against our test servers on loopback:
// Hysteria 2 datagrams (Go server) and XUDP sessions over VLESS with REALITY
// and Vision, alone and as the candidates of a pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hysteria2/client.h"
#include "hysteria2/tests/go_peer.h"
#include "tun/pool.h"
#include "tun/udp_backend.h"
#include "udp_peers.h"
#include "vless/tests/e2e_support.h"

namespace qc::tun::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const UdpPeer kSentTo{asio::ip::make_address("10.77.0.1"), 7101};
UdpPeer client_at(std::uint16_t port) { return {asio::ip::make_address("10.200.0.1"), port}; }

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Runs `body` on `io` until it ends; false when it did not end in time.
bool run(asio::io_context& io, std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 30s) {
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) io.run_one_for(50ms);
  return done;
}

struct Exchange {
  std::map<std::uint16_t, std::vector<std::string>> answers;  // by client port, in arrival order
  std::size_t wrong_addresses = 0;
};

// Sends `payloads` of each client port through one backend of `outbound`
// (target: the loopback echo server) and gathers answers until every
// payload came back or 10 s passed.
asio::awaitable<Exchange> exchange(TunOutbound outbound, std::uint16_t echo_port,
                                   std::map<std::uint16_t, std::vector<std::string>> payloads,
                                   std::shared_ptr<TunDiagnostics> diagnostics, SampleObserver observer = {}) {
  auto executor = co_await asio::this_coro::executor;
  auto backend = spawn_udp_backend(executor, std::move(outbound), {64, 30s, diagnostics}, std::move(observer));
  const auto target = *contract::Destination::parse("127.0.0.1", echo_port);
  std::size_t expected = 0;
  for (const auto& [port, list] : payloads) {
    for (const auto& payload : list) {
      EXPECT_FALSE(offer_udp(backend.input, TunUdpDatagram{bytes_of(payload), client_at(port), kSentTo, target}, *diagnostics));
      ++expected;
    }
  }
  Exchange out;
  std::size_t got = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (got < expected && std::chrono::steady_clock::now() < end) {
    auto answer = backend.output.try_receive();
    if (!answer) {
      asio::steady_timer pause(executor, 10ms);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    ++got;
    if (answer->source != kSentTo || answer->destination.address() != client_at(0).address()) ++out.wrong_addresses;
    out.answers[answer->destination.port()].emplace_back(answer->payload.begin(), answer->payload.end());
  }
  co_return out;
}

// Two flows, one with a datagram that needs several Hysteria 2 fragments.
std::map<std::uint16_t, std::vector<std::string>> two_flows() {
  return {{5001, {"one", pattern(3000, 3)}}, {5002, {"two", pattern(200, 4)}}};
}

void expect_echoed(const Exchange& got, const std::map<std::uint16_t, std::vector<std::string>>& sent) {
  EXPECT_EQ(got.wrong_addresses, 0u);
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
    if (!std::filesystem::exists(hysteria2::testing::server_binary())) GTEST_SKIP() << "Go test server was not built";
  }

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
  UdpEchoServer echo{UdpPeer(asio::ip::make_address("127.0.0.1"), 0)};
};

TEST_F(UdpProxyBackends, HysteriaFlowsShareTheSessionAndGetTheirOwnAnswers) {
  hysteria2::testing::GoPeer peer({});
  ASSERT_TRUE(peer.ready());
  auto client = hysteria(peer);
  ASSERT_TRUE(client);
  Exchange got;
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    got = co_await exchange(TunOutbound::hysteria2(client), echo.port(), two_flows(), diagnostics);
  }));
  expect_echoed(got, two_flows());
  EXPECT_EQ(echo.peers().size(), 2u);  // one relay socket per flow on the server
  EXPECT_EQ(diagnostics->snapshot().udp_flow_errors, 0u);
  EXPECT_EQ(diagnostics->snapshot().udp_packet_drops, 0u);
}

TEST_F(UdpProxyBackends, VlessFlowsOpenOneXudpSessionEach) {
  reality_peer::ServerProcess server(vless::testing::server_binary(), vless::testing::server_settings());
  ASSERT_TRUE(server.ready());
  auto client = vless(server);
  ASSERT_TRUE(client);
  std::vector<bool> samples;
  Exchange got;
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    got = co_await exchange(TunOutbound::vless(client), echo.port(), two_flows(), diagnostics,
                            [&](std::chrono::nanoseconds, bool ok) { samples.push_back(ok); });
  }));
  expect_echoed(got, two_flows());
  EXPECT_EQ(samples, (std::vector<bool>{true, true}));  // one open per flow, both succeeded
  EXPECT_EQ(server.count_events("vless-request command=3"), 2u);
  EXPECT_EQ(diagnostics->snapshot().udp_flow_errors, 0u);
}

TEST_F(UdpProxyBackends, PoolFlowsLeaveThroughTheUdpCandidate) {
  hysteria2::testing::GoPeer peer({});
  reality_peer::ServerProcess server(vless::testing::server_binary(), vless::testing::server_settings());
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(server.ready());
  auto hy2 = hysteria(peer);
  auto vl = vless(server);
  ASSERT_TRUE(hy2 && vl);
  auto pool = TunOutboundPool::create({TunOutbound::vless(vl), TunOutbound::hysteria2(hy2)});
  ASSERT_TRUE(pool);
  (*pool)->advance_udp(0);  // new UDP flows now take candidate 1 (Hysteria 2)
  ASSERT_EQ((*pool)->udp_index(), 1u);
  Exchange got;
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    got = co_await exchange(TunOutbound::pool(*pool), echo.port(), two_flows(), diagnostics);
  }));
  expect_echoed(got, two_flows());
  EXPECT_EQ(server.count_events("vless-request"), 0u);
  EXPECT_EQ(diagnostics->snapshot().udp_flow_errors, 0u);
}

}  // namespace
}  // namespace qc::tun::testing
