// Candidates against real peers on loopback: the REALITY test server and the
// Hysteria 2 test server, each carrying the egress check to a loopback trace
// service that answers "loc=XX".

#include <gtest/gtest.h>

#include "hysteria2/tests/go_peer.h"
#include "outbounds/vless_outbound.h"
#include "prepare/candidate_preparation.h"
#include "prepare/candidate_race.h"
#include "prepare/pool_planning.h"
#include "prepare/tests/support.h"
#include "vless/tests/e2e_support.h"

namespace qc::prepare {
namespace {

using namespace testing;
using runtime::StartError;
using namespace std::chrono_literals;

// Each test starts a REALITY server process and a Hysteria 2 peer, and SetUp stops the test when
// either is not ready.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reality_.ready());
    ASSERT_TRUE(hysteria_.ready());
  }

  std::string vless_uri(unsigned short port) const {
    // Uses the fixture's user id and short id together with the running server's public key.
    return "vless://" + std::string(vless::testing::kUserId) + "@127.0.0.1:" + std::to_string(port) +
           "?security=reality&flow=xtls-rprx-vision&sni=reality.test&pbk=" + reality_.public_key() + "&sid=" +
           vless::testing::kShortId + "&fp=chrome";
  }
  std::string hysteria_uri() const {
    return "hysteria2://secret@127.0.0.1:" + std::to_string(hysteria_.port()) + "/?sni=hy2.test&pinSHA256=" +
           hysteria_.pin();
  }
  runtime::CandidateStartConfig live_vless(std::string id) const {
    return {id, "egress-" + id, vless_uri(reality_.port()), "127.0.0.1:" + std::to_string(reality_.port()), {}, {}};
  }
  runtime::CandidateStartConfig live_hysteria(std::string id) const {
    return {id, "egress-" + id, hysteria_uri(), "127.0.0.1:" + std::to_string(hysteria_.port()), {}, {}};
  }
  runtime::CandidateStartConfig dead_vless(std::string id) const {
    const unsigned short port = dead_port();
    return {id, "egress-" + id, vless_uri(port), "127.0.0.1:" + std::to_string(port), {}, {}};
  }
  // Points at a SilentTcpServer; the deadline test expects a race including this candidate to end
  // only by startup_timed_out.
  runtime::CandidateStartConfig hanging_vless(std::string id, const SilentTcpServer& server) const {
    return {id, "egress-" + id, vless_uri(server.port()), "127.0.0.1:" + std::to_string(server.port()), {}, {}};
  }

  CandidatePreparationContext context(const TraceServer& trace) const {
    auto c = context_with();
    c.verification = runtime::VerificationConfig{"127.0.0.1", trace.port(), "/cdn-cgi/trace"};
    // Trust anchors come from the test server's CA file, so its REALITY certificate is accepted;
    // verification targets the loopback trace service.
    c.client.reality_trust_anchors = reality::RootStore{false, vless::testing::read_ca(reality_.ca_path())};
    return c;
  }

  reality_peer::ServerProcess reality_{vless::testing::server_binary(), vless::testing::server_settings()};
  hysteria2::testing::GoPeer hysteria_{{}};
  asio::io_context io_;
};

TEST_F(PeerTest, EachKindReportsTheTraceCountry) {
  TraceServer trace("de");
  // The trace answers "de" and the result reads "DE". The trace must see the same request bytes
  // for both kinds and exactly one request per candidate.
  for (const auto& c : {live_vless("v"), live_hysteria("h")}) {
    SCOPED_TRACE(c.candidate_id);
    auto result = run_on_loop(io_, prepare_candidate(c, context(trace)));
    ASSERT_TRUE(result) << runtime::start_error_code(result.error());
    EXPECT_EQ(result->exit_country, "DE");
    EXPECT_EQ(result->candidate, c);
    EXPECT_EQ(trace.last_request(),
              "GET /cdn-cgi/trace HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: QuorCore/0.1\r\n"
              "Accept: text/plain\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(trace.requests(), 2);
}

TEST_F(PeerTest, RelayCarriesTheCandidate) {
  TraceServer trace("FR");
  // The test server serves as its own upstream relay: the candidate's REALITY
  // connection runs inside a VLESS stream of the relay client.
  auto relayed = live_vless("r");
  // Both relay fields point at the same server, which therefore carries two REALITY sessions.
  relayed.relay_endpoint_uri = vless_uri(reality_.port());
  relayed.relay_server_address = "127.0.0.1:" + std::to_string(reality_.port());
  const auto before = reality_.count_events("reality-accepted");
  auto result = run_on_loop(io_, prepare_candidate(relayed, context(trace)));
  ASSERT_TRUE(result) << runtime::start_error_code(result.error());
  EXPECT_EQ(result->exit_country, "FR");
  EXPECT_NE(outbounds::vless_client_of(result->outbound)->config().upstream_relay, nullptr);
  // Two REALITY sessions: the relay's, and the candidate's inside it.
  for (int i = 0; i < 100 && reality_.count_events("reality-accepted") < before + 2; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reality_.count_events("reality-accepted"), before + 2);
}

TEST_F(PeerTest, CheckFailuresMapToTheirCodes) {
  // A 404 is rejected even though its body carries a valid location line, so the status line is
  // checked as well as the body.
  TraceServer not_found("HTTP/1.1 404 Not Found\r\n\r\nloc=DE\n", TraceServer::Raw{});
  auto result = run_on_loop(io_, prepare_candidate(live_vless("v"), context(not_found)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), StartError::egress_verification_failed);

  TraceServer trace("DE");
  auto port_zero = context(trace);
  // Port 0 is a configuration error, reported separately from a failed check.
  port_zero.verification->port = 0;
  result = run_on_loop(io_, prepare_candidate(live_hysteria("h"), port_zero));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), StartError::invalid_configuration);
}

TEST_F(PeerTest, DeadCandidateLosesAndLiveOnesJoinAsMembers) {
  TraceServer trace("NL");
  // Uses its own io_context because late candidates keep joining in the background after
  // run_on_loop returns, and run_for must drive them.
  asio::io_context io;
  auto raced = run_on_loop(io, CandidateRace::pool({dead_vless("dead"), live_vless("v"), live_hysteria("h")},
                                                   context(trace), std::chrono::steady_clock::now() + 30s));
  ASSERT_TRUE(raced) << runtime::start_error_code(raced.error());
  auto first = raced->members->snapshot();
  ASSERT_TRUE(first.active);
  EXPECT_NE(first.active->candidate_id, "dead");
  EXPECT_EQ(first.active->exit_country_code, "NL");
  // The other live candidate joins in the background.
  for (int i = 0; i < 200 && raced->members->snapshot().members.size() < 2; ++i) run_for(io, 50ms);
  const auto later = raced->members->snapshot();
  ASSERT_EQ(later.members.size(), 2u);
  // The race winner stays at index 0 of the members.
  EXPECT_EQ(later.members[0], *first.active);
  std::set<std::string> ids = {later.members[0].candidate_id, later.members[1].candidate_id};
  EXPECT_EQ(ids, (std::set<std::string>{"v", "h"}));
  EXPECT_EQ(raced->members->pool()->len(), 2u);
  // Each member is a working outbound of the pool.
  auto prober = reselect_prober(*context(trace).verification);
  // Probing both pool indexes shows that each joined outbound carries the egress check.
  for (std::size_t index = 0; index < 2; ++index) {
    auto measured = run_on_loop(io, prober(*raced->members->pool()->candidate(index)));
    EXPECT_TRUE(measured) << index;
  }
}

TEST_F(PeerTest, RequiredCountryOnlyForTheDefaultPool) {
  TraceServer trace("de");
  // The default pool "main" has candidate v; the pool "extra" routes the rule set "ads" through
  // candidate h.
  std::vector<PlannedPool> planned = {
      PlannedPool{{"main", {"v"}, {}, true}, {live_vless("v")}},
      PlannedPool{{"extra", {"h"}, {"ads"}, false}, {live_hysteria("h")}},
  };
  auto collect = [&](std::vector<PlannedPool> pools, std::optional<std::string> country) {
    return run_on_loop(io_, [&]() -> asio::awaitable<std::map<std::string, PoolVerification>> {
      auto set = spawn_pool_verification(std::move(pools), country, context(trace),
                                         std::chrono::steady_clock::now() + 30s, co_await asio::this_coro::executor);
      std::map<std::string, PoolVerification> out;
      // Loops until the outer value is empty (the set is drained), skipping tasks that ended with
      // a fault.
      while (auto next = co_await set.next())
        if (*next) out.emplace((*next)->pool, std::move(**next));
      co_return out;
    }());
  };
  auto mismatch = collect(planned, "US");
  ASSERT_EQ(mismatch.size(), 2u);
  EXPECT_TRUE(mismatch.at("main").required);
  ASSERT_FALSE(mismatch.at("main").outcome);
  // "US" against a trace answering "de" fails only the default pool; the extra pool has no
  // required country and succeeds.
  EXPECT_EQ(mismatch.at("main").outcome.error(), StartError::exit_country_mismatch);
  ASSERT_TRUE(mismatch.at("extra").outcome);
  EXPECT_FALSE(mismatch.at("extra").required);

  // "de" is accepted although the member's exit country reads "DE".
  auto matched = collect(planned, "de");
  ASSERT_TRUE(matched.at("main").outcome);
  const auto& main = *matched.at("main").outcome;
  EXPECT_TRUE(main.main);
  EXPECT_EQ(main.tag, "main");
  EXPECT_EQ(main.required_exit_country, "de");
  EXPECT_EQ(main.candidates, std::vector<runtime::CandidateStartConfig>{live_vless("v")});
  // The pool outbound and the members share one pool object.
  EXPECT_EQ(main.outbound.pool_handle(), main.members->pool());
  const auto& extra = *matched.at("extra").outcome;
  EXPECT_FALSE(extra.main);
  EXPECT_EQ(extra.rule_sets, std::vector<std::string>{"ads"});
  EXPECT_FALSE(extra.required_exit_country);
  EXPECT_EQ(extra.members->snapshot().active->exit_country_code, "DE");
}

TEST_F(PeerTest, DeadlineEndsARaceOfHangingCandidates) {
  TraceServer trace("DE");
  SilentTcpServer hanging;
  // A 300 ms deadline ends the race while one candidate hangs and the other cannot connect.
  auto result = run_on_loop(io_, CandidateRace::pool({hanging_vless("a", hanging), dead_vless("b")}, context(trace),
                                                     std::chrono::steady_clock::now() + 300ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), StartError::startup_timed_out);
}

TEST_F(PeerTest, ProbesMeasureThroughTheEgressCheck) {
  TraceServer trace("DE");
  auto raced = run_on_loop(io_, CandidateRace::pool({live_vless("v")}, context(trace),
                                                    std::chrono::steady_clock::now() + 30s));
  ASSERT_TRUE(raced);
  reselect::ReselectParameters params;
  // Three samples, each allowed up to 10 s.
  params.probe_samples = 3;
  params.probe_timeout_ms = 10'000;
  auto pool = raced->members->pool();
  auto passed = run_on_loop(io_, probe_pool_candidate(pool, reselect_prober(*context(trace).verification), 0, params));
  EXPECT_TRUE(passed.passed);
  // Index 5 does not exist in a one-candidate pool, so the probe does not pass.
  auto missing = run_on_loop(io_, probe_pool_candidate(pool, reselect_prober(*context(trace).verification), 5, params));
  EXPECT_FALSE(missing.passed);
  const int before = trace.requests();
  auto failing = run_on_loop(
      io_, probe_pool_candidate(pool, reselect_prober({"127.0.0.1", dead_port(), "/cdn-cgi/trace"}), 0, params));
  EXPECT_FALSE(failing.passed);
  // The failing prober targets a dead port, so the trace service sees no new request.
  EXPECT_EQ(trace.requests(), before);
  // A direct outbound is neither VLESS nor Hysteria 2, so the prober returns nothing.
  auto direct = run_on_loop(io_, reselect_prober(*context(trace).verification)(tun::TunOutbound::direct(nullptr)));
  EXPECT_FALSE(direct);
}

}  // namespace
}  // namespace qc::prepare
