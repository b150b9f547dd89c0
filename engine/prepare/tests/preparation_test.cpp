// Name resolution, candidate preparation failures, races without a working
// candidate, and pool planning; loopback only, no proxy peers.

#include <gtest/gtest.h>

#include "prepare/bootstrap_resolver.h"
#include "outbounds/vless_outbound.h"
#include "prepare/candidate_preparation.h"
#include "prepare/candidate_race.h"
#include "prepare/pool_planning.h"
#include "prepare/tests/support.h"

namespace qc::prepare {
namespace {

using namespace testing;
using runtime::StartError;
using namespace std::chrono_literals;

const std::string kVless =
    "vless://6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab@127.0.0.1:443?security=reality&flow=xtls-rprx-vision"
    "&sni=reality.test&pbk=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ_-01234&sid=0a1b&fp=chrome";
// A second protocol. It is used where a relay case must end in unsupported_profile, and in
// planning as a second candidate that reuses the id "a".
const std::string kHysteria = "hysteria2://secret@127.0.0.1:443/?sni=hy2.test";

Bytes a_record(std::uint8_t last) { return {192, 0, 2, last}; }

TEST(BootstrapQuery, LabelsAsWrittenWithoutTrailingDots) {
  auto query = bootstrap_query(0x1234, "Ab.example..", 28);
  ASSERT_TRUE(query);
  // The expected query is: ID 0x1234, flags 0x0100 (recursion desired), one question, then the
  // labels 2 "Ab" and 7 "example" with their case kept, the root byte 0, type 28 and class 1.
  // Trailing dots add no empty label.
  const Bytes expected = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 2,   'A', 'b', 7, 'e', 'x', 'a', 'm',
                          'p',  'l',  'e',  0,    0, 28, 0, 1};
  EXPECT_EQ(*query, expected);
  // An empty label inside the name is refused, while empty labels at the end are only stripped.
  EXPECT_FALSE(bootstrap_query(1, "a..b", 1));
  // 64 characters is one more than the 63-octet DNS label limit; the next line accepts exactly 63.
  EXPECT_FALSE(bootstrap_query(1, std::string(64, 'a') + ".com", 1));
  EXPECT_TRUE(bootstrap_query(1, std::string(63, 'a') + ".com", 1));
}

// An entry with no resolved text expects a failure. That failure is invalid_configuration unless
// the case names another error.
struct AddressCase {
  const char* text;
  std::optional<const char*> resolved;  // absent: the error below
  StartError error = StartError::invalid_configuration;
};

TEST(ResolveAddress, LiteralsAndPortsWithoutDns) {
  std::atomic<int> sequence{0};
  // This responder stays silent, and the loop asserts that it never sees a query. So every case
  // here, including the failing names, must be settled without sending any DNS traffic.
  DnsResponder counter(sequence, [](const Bytes&) { return Bytes{}; });
  // A bare IPv6 address takes its last colon as the port separator. A leading "+" and port 0 are
  // both accepted. A missing, empty, signed, too large or non-numeric port is a configuration
  // error. A name that cannot be encoded as a query fails with connection_failed instead.
  const AddressCase cases[] = {
      {"203.0.113.5:443", "203.0.113.5:443"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"2001:db8::1:443", "[2001:db8::1]:443"},
      {"203.0.113.5:+443", "203.0.113.5:443"},
      {"203.0.113.5:0", "203.0.113.5:0"},
      {"example.com", std::nullopt},
      {"example.com:", std::nullopt},
      {"example.com:+", std::nullopt},
      {"example.com:-1", std::nullopt},
      {"example.com:65536", std::nullopt},
      {"example.com:44a", std::nullopt},
      {"a..b:443", std::nullopt, StartError::connection_failed},
      {"bad name:443", std::nullopt, StartError::connection_failed},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = run_on_loop(io, resolve_address(c.text, context_with({counter.endpoint()}, 300ms)));
    if (c.resolved) {
      ASSERT_TRUE(result);
      EXPECT_EQ(socket_address_text(*result), *c.resolved);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_TRUE(counter.seen().empty());
  }
}

TEST(ResolveAddress, NameThroughLoopbackResolverKeepsItsSpelling) {
  std::atomic<int> sequence{0};
  DnsResponder server(sequence, [](const Bytes& q) {
    // Only type A (1) gets an answer. The single query asserted below shows that an A answer ends
    // resolution without an AAAA query.
    return query_type(q) == 1 ? reply_to(q, {{1, a_record(7)}}) : Bytes{};
  });
  asio::io_context io;
  auto result = run_on_loop(io, resolve_address("Trace.Example.:8443", context_with({server.endpoint()})));
  ASSERT_TRUE(result);
  EXPECT_EQ(socket_address_text(*result), "192.0.2.7:8443");
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  // Drops the 12-byte header and the trailing 4 bytes (type and class), which leaves only the
  // encoded name. The name keeps its mixed case and loses its trailing dot.
  const Bytes name(seen[0].query.begin() + 12, seen[0].query.end() - 4);
  const Bytes expected = {5, 'T', 'r', 'a', 'c', 'e', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  EXPECT_EQ(name, expected);
  // Byte 2 is the high flag byte, and 0x01 there is the recursion-desired bit.
  EXPECT_EQ(seen[0].query[2], 0x01);
}

TEST(ResolveAddress, OnlyFourServersAPassFirstAndUnfitRepliesSkipped) {
  std::atomic<int> sequence{0};
  // A pass: every reply is unfit in its own way; AAAA pass: the first server answers.
  auto cname_only = [](const Bytes& q) {
    // The A reply holds only a CNAME (type 5) whose data is the 0xC00C pointer back to the
    // question name. It carries no address, so the A pass goes on. The AAAA pass later takes
    // 2001:db8::5 from this same server.
    if (query_type(q) == 28) return reply_to(q, {{28, Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}}});
    return reply_to(q, {{5, Bytes{0xC0, 0x0C}}});
  };
  auto truncated = [](const Bytes& q) {
    Bytes r = reply_to(q, {{1, a_record(1)}});
    // 0x02 in flag byte 2 is the truncation bit.
    r[2] |= 0x02;
    return r;
  };
  auto other_id = [](const Bytes& q) {
    Bytes r = reply_to(q, {{1, a_record(2)}});
    // Flipping the low byte of the transaction ID makes the reply belong to another query.
    r[1] ^= 0xFF;
    return r;
  };
  auto case_changed = [](const Bytes& q) {
    Bytes r = reply_to(q, {{1, a_record(3)}});
    // Offset 12 is the first label's length byte, so byte 13 is the first letter. XOR 0x20 swaps
    // its ASCII case, and a reply whose echoed name changed case is skipped.
    r[13] ^= 0x20;
    return r;
  };
  // Flag byte 0x85 is recursion available plus RCODE 5 (refused). The A record this reply carries
  // must still be ignored.
  auto refused = [](const Bytes& q) { return reply_to(q, {{1, a_record(4)}}, 0x85); };
  auto answers = [](const Bytes& q) { return reply_to(q, {{1, a_record(9)}}); };
  std::vector<std::unique_ptr<DnsResponder>> servers;
  // The order matters: four unfit servers come first, then two that would answer, so a success
  // from them would expose a fifth server being tried.
  for (DnsResponder::Reply reply :
       std::vector<DnsResponder::Reply>{cname_only, truncated, other_id, case_changed, answers, answers})
    servers.push_back(std::make_unique<DnsResponder>(sequence, reply));
  std::vector<asio::ip::udp::endpoint> endpoints;
  for (auto& s : servers) endpoints.push_back(s->endpoint());

  asio::io_context io;
  auto result = run_on_loop(io, resolve_address("name.example:443", context_with(endpoints, 500ms)));
  ASSERT_TRUE(result);
  EXPECT_EQ(socket_address_text(*result), "[2001:db8::5]:443");
  // The two answering servers stay untouched, which shows that at most four servers are tried per
  // pass.
  EXPECT_TRUE(servers[4]->seen().empty());
  EXPECT_TRUE(servers[5]->seen().empty());
  // A to servers 1-4 in order, then AAAA to server 1.
  std::vector<std::pair<int, std::uint16_t>> order;
  // The shared sequence counter orders queries across all servers. Five are expected: A to servers
  // 1 through 4, then one AAAA, which must be server 1's last query.
  for (int s = 0; s < 4; ++s)
    for (const auto& seen : servers[s]->seen()) order.push_back({seen.sequence, query_type(seen.query)});
  std::sort(order.begin(), order.end());
  ASSERT_EQ(order.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(order[i].second, 1) << i;
  EXPECT_EQ(order[4].second, 28);
  EXPECT_EQ(servers[0]->seen().back().sequence, order[4].first);
  // One ID for both passes.
  EXPECT_EQ(servers[0]->seen().front().query[0], servers[0]->seen().back().query[0]);
  EXPECT_EQ(servers[0]->seen().front().query[1], servers[0]->seen().back().query[1]);

  (void)refused;
  // With a single server that refuses both A and AAAA, no address is found at all.
  DnsResponder refusing(sequence, refused);
  auto failed = run_on_loop(io, resolve_address("name.example:443", context_with({refusing.endpoint()}, 500ms)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), StartError::connection_failed);
}

// With a 200 ms timeout the silent server is abandoned and the second server's A answer is used.
// The silent server sees exactly one query, so it is not asked again.
TEST(ResolveAddress, SilentServerMovesOnToTheNext) {
  std::atomic<int> sequence{0};
  DnsResponder silent(sequence, [](const Bytes&) { return Bytes{}; });
  DnsResponder answering(sequence, [](const Bytes& q) { return reply_to(q, {{1, a_record(8)}}); });
  asio::io_context io;
  auto result = run_on_loop(io, resolve_address("name.example:443",
                                                context_with({silent.endpoint(), answering.endpoint()}, 200ms)));
  ASSERT_TRUE(result);
  EXPECT_EQ(socket_address_text(*result), "192.0.2.8:443");
  EXPECT_EQ(silent.seen().size(), 1u);
}

// The egress id is derived from the candidate id; for example, "b" gives "egress-b", which the
// pool test checks.
runtime::CandidateStartConfig candidate(std::string id, std::string uri, std::string address) {
  runtime::CandidateStartConfig c;
  c.candidate_id = id;
  c.egress_id = "egress-" + id;
  c.endpoint_uri = std::move(uri);
  c.server_address = std::move(address);
  return c;
}

// verify installs a verification target, required sets the required exit country, and an absent
// error means the candidate must prepare.
struct FailureCase {
  const char* name;
  runtime::CandidateStartConfig candidate;
  bool verify = false;
  std::optional<std::string> required;
  std::optional<StartError> error;  // absent: prepared
};

TEST(PrepareCandidate, OutcomesWithoutAPeer) {
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port());
  auto with_relay = [](runtime::CandidateStartConfig c, std::optional<std::string> uri,
                       std::optional<std::string> address) {
    c.relay_endpoint_uri = std::move(uri);
    c.relay_server_address = std::move(address);
    return c;
  };
  const std::string vless_dead = std::string(kVless).replace(kVless.find(":443"), 4, dead.substr(9));
  // Relay URI and relay address must be given together. Hysteria is refused both as the relay and
  // behind a relay. Without a check, a VLESS candidate prepares without contacting the dead port,
  // but no exit country is known, so any required country fails. With a check, the connection to
  // the dead server fails.
  const FailureCase cases[] = {
      {"uri does not parse", candidate("a", "vless://nothing", "127.0.0.1:443"), false, {}, StartError::invalid_configuration},
      {"port differs from uri", candidate("a", kVless, "127.0.0.1:444"), false, {}, StartError::invalid_configuration},
      {"no colon", candidate("a", kVless, "localhost"), false, {}, StartError::invalid_configuration},
      {"relay uri alone", with_relay(candidate("a", kVless, "127.0.0.1:443"), kVless, std::nullopt), false, {},
       StartError::invalid_configuration},
      {"relay address alone", with_relay(candidate("a", kVless, "127.0.0.1:443"), std::nullopt, "127.0.0.1:443"),
       false, {}, StartError::invalid_configuration},
      {"hysteria relay", with_relay(candidate("a", kVless, "127.0.0.1:443"), kHysteria, "127.0.0.1:443"), false, {},
       StartError::unsupported_profile},
      {"hysteria behind relay", with_relay(candidate("a", kHysteria, "127.0.0.1:443"), kVless, "127.0.0.1:443"),
       false, {}, StartError::unsupported_profile},
      {"vless without check sends nothing", candidate("a", vless_dead, dead), false, {}, std::nullopt},
      {"required country without check", candidate("a", vless_dead, dead), false, "US",
       StartError::exit_country_mismatch},
      {"check through a dead server", candidate("a", vless_dead, dead), true, {}, StartError::connection_failed},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = context_with();
    // A check is only configured in the verify case; otherwise preparation opens no connection at
    // all.
    if (c.verify) context.verification = runtime::VerificationConfig{"127.0.0.1", 80, "/cdn-cgi/trace"};
    context.required_exit_country = c.required;
    auto result = run_on_loop(io, prepare_candidate(c.candidate, context));
    if (!c.error) {
      ASSERT_TRUE(result);
      // A prepared result keeps the candidate unchanged and holds a VLESS client, and without a
      // check it carries no exit country.
      EXPECT_EQ(result->candidate, c.candidate);
      EXPECT_NE(outbounds::vless_client_of(result->outbound), nullptr);
      EXPECT_FALSE(result->exit_country);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    }
  }
}

TEST(CandidateRacePool, WithoutAWinner) {
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port());
  const std::string vless_dead = std::string(kVless).replace(kVless.find(":443"), 4, dead.substr(9));
  struct Case {
    const char* name;
    std::vector<runtime::CandidateStartConfig> candidates;
    std::optional<std::string> required;
    StartError error;
  };
  const Case cases[] = {
      {"no candidate", {}, {}, StartError::connection_failed},
      {"all fail", {candidate("a", "vless://x", dead), candidate("b", vless_dead, "127.0.0.1:1")}, {},
       StartError::connection_failed},
      // Without a check every VLESS candidate misses a required country.
      {"one mismatch", {candidate("a", "vless://x", dead), candidate("b", vless_dead, dead)}, "DE",
       StartError::exit_country_mismatch},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = context_with();
    context.required_exit_country = c.required;
    // The deadline lies 30 s ahead, far beyond what these cases need.
    auto result = run_on_loop(io, CandidateRace::pool(c.candidates, context, std::chrono::steady_clock::now() + 30s));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(CandidateRacePool, PreparedWithoutCheckBecomesThePool) {
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port());
  const std::string vless_dead = std::string(kVless).replace(kVless.find(":443"), 4, dead.substr(9));
  asio::io_context io;
  // Candidate a fails to parse and drops out. b prepares without a check and becomes the active
  // member.
  auto result = run_on_loop(io, CandidateRace::pool({candidate("a", "vless://x", dead), candidate("b", vless_dead, dead)},
                                                    context_with(), std::chrono::steady_clock::now() + 30s));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outbound.kind(), tun::TunOutbound::Kind::Pool);
  auto snapshot = result->members->snapshot();
  ASSERT_TRUE(snapshot.active);
  EXPECT_EQ(snapshot.active->candidate_id, "b");
  EXPECT_EQ(snapshot.active->egress_id, "egress-b");
  // The pool's member set and the outbound's pool handle must refer to the same pool.
  EXPECT_EQ(result->members->pool(), result->outbound.pool_handle());
}

// Only the rule-set names are filled in, because planning reads nothing else from the pack.
rulepack::RulePack pack_with(std::vector<std::string> names) {
  rulepack::RulePack pack;
  pack.metadata.ruleSetNames = std::move(names);
  return pack;
}

runtime::PoolStartConfig pool(std::string tag, std::vector<std::string> ids, std::vector<std::string> sets,
                              bool is_default = false) {
  return runtime::PoolStartConfig{std::move(tag), std::move(ids), std::move(sets), is_default};
}

TEST(PlanRoutedPools, Table) {
  // Index 0 is "a" (VLESS), 1 is "b", 2 is "a" again (Hysteria) and 3 is "c". The repeated id
  // tests that a pool takes every match.
  const std::vector<runtime::CandidateStartConfig> candidates = {
      candidate("a", kVless, "127.0.0.1:443"), candidate("b", kVless, "127.0.0.1:443"),
      candidate("a", kHysteria, "127.0.0.1:443"), candidate("c", kVless, "127.0.0.1:443")};
  const auto pack = pack_with({"streaming", "ads", "work"});
  struct Planned {
    std::string tag;
    std::vector<std::string> sets;
    std::vector<std::size_t> candidates;  // indexes into `candidates`
  };
  struct Case {
    const char* name;
    std::vector<runtime::PoolStartConfig> pools;
    std::optional<std::vector<Planned>> planned;  // absent: unsupported_profile
  };
  // Unknown rule-set names are removed with their order kept. A non-default pool left with no
  // known set, or with no candidates, is dropped. The default pool survives with empty sets, but
  // without candidates the whole plan fails. Pools keep their configured order. A pool's
  // candidates follow the candidate list, not the pool's id order, and include every entry with a
  // listed id, even the Hysteria one. No pools gives an empty plan, not an error.
  const Case cases[] = {
      {"unknown rule sets drop a pool, not the default",
       {pool("main", {"b"}, {"nope"}, true), pool("extra", {"c"}, {"nope", "other"})},
       std::vector<Planned>{{"main", {}, {1}}}},
      {"names reduced in order",
       {pool("extra", {"c"}, {"work", "nope", "streaming"}), pool("main", {"b"}, {}, true)},
       std::vector<Planned>{{"extra", {"work", "streaming"}, {3}}, {"main", {}, {1}}}},
      {"default pool without candidates", {pool("extra", {"c"}, {"work"}), pool("main", {"zz"}, {}, true)},
       std::nullopt},
      {"other pool without candidates dropped", {pool("extra", {"zz"}, {"work"}), pool("main", {"c"}, {}, true)},
       std::vector<Planned>{{"main", {}, {3}}}},
      {"duplicate ids and configuration order",
       {pool("main", {"c", "a"}, {"ads"}, true)}, std::vector<Planned>{{"main", {"ads"}, {0, 2, 3}}}},
      {"no pools", {}, std::vector<Planned>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto planned = plan_routed_pools(candidates, c.pools, pack);
    if (!c.planned) {
      ASSERT_FALSE(planned);
      EXPECT_EQ(planned.error(), StartError::unsupported_profile);
      continue;
    }
    ASSERT_TRUE(planned);
    ASSERT_EQ(planned->size(), c.planned->size());
    for (std::size_t i = 0; i < planned->size(); ++i) {
      const auto& got = (*planned)[i];
      const auto& want = (*c.planned)[i];
      EXPECT_EQ(got.config.tag, want.tag);
      EXPECT_EQ(got.config.rule_sets, want.sets);
      std::vector<runtime::CandidateStartConfig> expected;
      // Builds the expected candidates from indexes, so comparing full configs also checks which
      // duplicate was picked.
      for (auto index : want.candidates) expected.push_back(candidates[index]);
      EXPECT_EQ(got.candidates, expected);
    }
  }
}

TEST(PoolVerification, FailuresCarryTagAndRequiredFlag) {
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port());
  std::vector<PlannedPool> planned = {
      PlannedPool{pool("main", {"a"}, {}, true), {candidate("a", "vless://x", dead)}},
      PlannedPool{pool("extra", {"b"}, {"ads"}), {candidate("b", "vless://x", dead)}},
  };
  asio::io_context io;
  auto collected = run_on_loop(io, [&]() -> asio::awaitable<std::vector<PoolVerification>> {
    // Both pools share the required country "DE". Each candidate's URI does not parse, so no pool
    // can succeed.
    auto set = spawn_pool_verification(std::move(planned), "DE", context_with(), std::chrono::steady_clock::now() + 30s,
                                       co_await asio::this_coro::executor);
    std::vector<PoolVerification> out;
    // The loop ends when next() yields nothing, and only results that are present are collected.
    while (auto next = co_await set.next()) {
      if (*next) out.push_back(std::move(**next));
    }
    co_return out;
  }());
  ASSERT_EQ(collected.size(), 2u);
  // Results can arrive in any order, so they are sorted by tag before the checks.
  std::sort(collected.begin(), collected.end(), [](auto& a, auto& b) { return a.pool < b.pool; });
  EXPECT_EQ(collected[0].pool, "extra");
  EXPECT_FALSE(collected[0].required);
  EXPECT_EQ(collected[0].outcome.error(), StartError::connection_failed);
  EXPECT_EQ(collected[1].pool, "main");
  // Only the default pool is marked required.
  EXPECT_TRUE(collected[1].required);
  EXPECT_EQ(collected[1].outcome.error(), StartError::connection_failed);
}

}  // namespace
}  // namespace qc::prepare
