/*
 * Exercises DnsEngine end to end: creation limits, locally built fake and empty answers, when the
 * UDP path replies, forwarding to upstream resolvers, and the length-prefixed TCP loop. Every
 * engine comes from the "router" rule pack fixture through make_engine. Async work runs on a
 * per-test io_context through run(), so scripted resolvers spawned on the same context keep
 * serving between calls. Upstream cases use a real dnsmasq child process when it can be started,
 * and FakeResolver for replies a real resolver would not send.
 */
#include "dns/dns_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "dns/dns_transport.h"
#include "dns/tests/dns_wire.h"
#include "rulepack/tests/test_files.h"
#include "support/run_with_limit.h"

extern char** environ;

namespace qc::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;
using test::Bytes;

// run_with_limit yields an empty result on time-out. Turning that into an exception fails the test
// instead of letting it hang.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  // Runs until this work is done; scripted resolvers may still be serving.
  auto result = qc::testing::run_with_limit(io, std::move(work), std::chrono::seconds(60));
  if (!result) throw std::runtime_error("DNS work did not finish in time");
  return std::move(*result);
}

// A real resolver: dnsmasq on a loopback port with a small hosts file.
class Dnsmasq {
 public:
  // Each attempt takes a fresh port, because free_udp_port releases its port before dnsmasq binds
  // it and another process may take it. A child that never answers is terminated and reaped before
  // the next try. A spawn failure ends start at once.
  bool start() {
    dir_ = std::filesystem::temp_directory_path() / ("qv-dnsmasq-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const auto hosts = dir_ / "hosts";
    std::ofstream(hosts) << "10.1.2.3 www.dnsdirect.example\n2001:db8::5 www.dnsdirect.example\n"
                            "10.9.9.9 api.control.example\n";
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = free_udp_port();
      const std::string port = "--port=" + std::to_string(port_);
      const std::string hosts_arg = "--addn-hosts=" + hosts.string();
      // An empty conf file, --no-resolv and --no-hosts leave the added hosts file as the only
      // source of answers, so the three names written above are all it knows.
      std::vector<std::string> args = {"dnsmasq", "-k", "--conf-file=/dev/null", port, "--listen-address=127.0.0.1",
                                       "--bind-interfaces", "--no-resolv", "--no-hosts", hosts_arg, "--pid-file="};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      if (::posix_spawnp(&pid, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) return false;
      if (ready()) {
        pid_ = pid;
      } else {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    return pid_ > 0;
  }
  // Terminates and reaps the child only if start succeeded. The error_code overload keeps
  // directory removal from throwing in a destructor.
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  udp::endpoint endpoint() const { return {make_address("127.0.0.1"), port_}; }

 private:
  // Binds port 0 so the OS picks a free port, reads it, and closes the socket on return; the port
  // is only likely to still be free afterwards.
  static std::uint16_t free_udp_port() {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
  }
  // Asks until an answer comes, for at most 5 s.
  bool ready() {
    asio::io_context io;
    udp::socket s(io, udp::v4());
    // Non-blocking, so a receive with nothing waiting fails at once with an error. Send errors are
    // ignored and the loop simply tries again after 50 ms.
    s.non_blocking(true);
    const Bytes q = test::query("www.dnsdirect.example", kTypeA);
    for (int i = 0; i < 100; ++i) {
      boost::system::error_code ec;
      s.send_to(asio::buffer(q), endpoint(), 0, ec);
      ::usleep(50'000);
      std::uint8_t buf[512];
      udp::endpoint from;
      if (s.receive_from(asio::buffer(buf), from, 0, ec) > 0 && !ec) return true;
    }
    return false;
  }
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A scripted resolver on loopback for the cases a real one cannot show.
class FakeResolver {
 public:
  enum class Mode { Echo, WrongId, Silent, ForwardPointer };
  FakeResolver(asio::io_context& io, Mode mode) : socket_(io, udp::endpoint(make_address("127.0.0.1"), 0)), mode_(mode) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  // IDs in arrival order, including Silent mode, so tests can see what the engine sent upstream
  // and how many times.
  std::vector<std::uint16_t> seen_ids;

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      std::uint8_t buf[1500];
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Datagrams shorter than a DNS header are dropped without being recorded.
      if (n < 12) continue;
      seen_ids.push_back(static_cast<std::uint16_t>(buf[0] << 8 | buf[1]));
      if (mode_ == Mode::Silent) continue;
      Bytes reply(buf, buf + n);
      // Sets QR in the copied header and sets the low byte of ANCOUNT to 1. The question stays as
      // sent, so the appended record is the one answer.
      reply[2] |= 0x80;
      reply[7] = 1;  // one answer
      if (mode_ == Mode::WrongId) reply[1] ^= 1;
      if (mode_ == Mode::ForwardPointer) {
        reply.insert(reply.end(), {0xC0, 0xF0, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 1, 2, 3, 4});
      } else {
        test::put_record(reply, kTypeA, 5, {10, 7, 7, 7});
      }
      co_await socket_.async_send_to(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  udp::socket socket_;
  Mode mode_;
};

// Counts protect calls atomically. With accept false it returns ProtectionRejected, which lets
// tests check that a refused socket makes the engine skip that resolver.
class CountingProtector : public contract::SocketProtector {
 public:
  explicit CountingProtector(bool accept) : accept_(accept) {}
  Expected<void, contract::RuntimeContractError> protect(contract::PlatformSocket) override {
    ++calls;
    if (accept_) return {};
    return unexpected(contract::RuntimeContractError::ProtectionRejected);
  }
  std::atomic<int> calls{0};

 private:
  bool accept_;
};

// Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that returns a
// value.
policy::SharedPolicyRouter test_router() {
  auto pack = rulepack::RulePack::from_bytes(rulepack::test::fixture("router"));
  EXPECT_TRUE(pack);
  auto router = policy::PolicyRouter::create(*pack, 0, "main", {{"pool-a", {"pool-a-set"}}}, {"probe.example"});
  EXPECT_TRUE(router);
  return *router;
}

// Defaults to a two-second time-out and no protector, which is enough for tests that never reach a
// resolver.
SharedDnsEngine make_engine(ResolverList resolvers, std::chrono::milliseconds timeout = std::chrono::seconds(2),
                            contract::SharedSocketProtector protector = nullptr) {
  auto engine = DnsEngine::create(test_router(), std::move(resolvers), timeout, std::move(protector), false);
  EXPECT_TRUE(engine);
  return *engine;
}

// A response that address_answers rejects yields an empty list, so a decoding failure shows up as
// a mismatch rather than a crash.
std::vector<std::string> addresses_in(const Bytes& response) {
  std::vector<std::string> out;
  auto answers = address_answers(response);
  if (answers)
    for (const auto& a : *answers) out.push_back(a.address.to_string());
  return out;
}

// Given where no question should be forwarded; nothing is expected to listen on loopback port 9.
const udp::endpoint kUnused(make_address("127.0.0.1"), 9);

// Refused with BadConfig: an empty list, five resolvers, a zero time-out, and a true final flag.
// Four resolvers are accepted. A refused replace_resolvers leaves the previous list in place, and
// an IPv6 resolver is accepted.
TEST(DnsEngineConfig, CreationRules) {
  const auto router = test_router();
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  EXPECT_EQ(DnsEngine::create(router, {}, seconds(5), nullptr, false).error(), DnsError::BadConfig);
  EXPECT_EQ(DnsEngine::create(router, ResolverList(5, kUnused), seconds(5), nullptr, false).error(), DnsError::BadConfig);
  EXPECT_EQ(DnsEngine::create(router, {kUnused}, nanoseconds(0), nullptr, false).error(), DnsError::BadConfig);
  EXPECT_EQ(DnsEngine::create(router, {kUnused}, seconds(5), nullptr, true).error(), DnsError::BadConfig);
  // A connect time-out above 30 s is used as 30 s rather than failing the start.
  auto long_timeout = DnsEngine::create(router, ResolverList(4, kUnused), seconds(31), nullptr, false);
  ASSERT_TRUE(long_timeout);
  EXPECT_EQ((*long_timeout)->timeout(), seconds(30));
  auto engine = *long_timeout;
  EXPECT_EQ(engine->replace_resolvers({}).error(), DnsError::BadConfig);
  EXPECT_EQ(engine->local_resolvers().size(), 4u) << "a refused list leaves the old one";
  ASSERT_TRUE(engine->replace_resolvers({udp::endpoint(make_address("::1"), 53)}));
  EXPECT_EQ(engine->local_resolvers().size(), 1u);
  EXPECT_EQ(message(DnsError::FakeIpExhausted), "DNS FakeIP map is exhausted");
}

// Fake addresses are handed out in order per new name. X.PA.Example and x.pa.example share one
// entry because names are lowercased, so fake_count stays 1. Byte 3 of 0x80 is RA with RCODE 0,
// and the client's ID 0x4242 comes back in byte 0.
TEST(DnsEngineLocal, FakeAndEmptyAnswers) {
  asio::io_context io;
  auto engine = make_engine({kUnused});
  auto ask = [&](Bytes q) { return run(io, engine->handle_query(std::move(q))); };

  auto first = ask(test::query("X.PA.Example", kTypeA, 0x4242));
  ASSERT_TRUE(first);
  EXPECT_EQ(addresses_in(*first), std::vector<std::string>{"198.18.0.1"});
  EXPECT_EQ((*first)[0], 0x42);
  EXPECT_EQ((*first)[3], 0x80);
  auto again = ask(test::query("x.pa.example", kTypeA));
  ASSERT_TRUE(again);
  EXPECT_EQ(addresses_in(*again), std::vector<std::string>{"198.18.0.1"});
  EXPECT_EQ(engine->domain_for(make_address("198.18.0.1")), "x.pa.example");
  EXPECT_EQ(engine->fake_count(), 1u);

  // Names no rule sends direct get fake addresses too (the handlers default to fake).
  auto literal = ask(test::query("1.2.3.4", kTypeA));
  ASSERT_TRUE(literal);
  EXPECT_EQ(addresses_in(*literal), std::vector<std::string>{"198.18.0.2"});

  for (const char* name : {"x.pa.example", "www.dnsdirect.example"}) {
    auto aaaa = ask(test::query(name, kTypeAAAA));
    ASSERT_TRUE(aaaa) << name;
    EXPECT_EQ((*aaaa)[3], 0x80);
    EXPECT_EQ((*aaaa)[7], 0) << "AAAA is always answered empty";
  }
  auto https = ask(test::query("x.pa.example", kTypeHTTPS));
  ASSERT_TRUE(https);
  EXPECT_EQ((*https)[7], 0);

  auto with_opt = ask(test::query_with_opt("x.pa.example", kTypeA));
  ASSERT_TRUE(with_opt);
  EXPECT_EQ((*with_opt)[11], 0) << "local answers carry no OPT record";

  EXPECT_EQ(ask(test::query("a/b.example", kTypeA)).error(), DnsError::BadMessage);
  EXPECT_EQ(ask(test::query("a:b", kTypeA)).error(), DnsError::BadMessage);
  EXPECT_EQ(ask({}).error(), DnsError::BadMessage);
}

// Messages that do not parse as a question get no reply at all. A question that parses but whose
// name the engine rejects gets SERVFAIL (0x82 in byte 3) with the client's ID 0x0102 kept.
TEST(DnsEngineUdp, RepliesOnlyToQuestionsThatParse) {
  asio::io_context io;
  auto engine = make_engine({kUnused});
  auto answer = [&](Bytes q) { return run(io, answer_udp_query(engine, std::move(q))); };
  Bytes two = test::query("x.pa.example", kTypeA);
  two[5] = 2;
  EXPECT_FALSE(answer(two)) << "QDCOUNT 2 gets no reply";
  EXPECT_FALSE(answer(Bytes(5, 0)));
  Bytes pointer = test::header(7, 1, 0, 1, 0);
  pointer.insert(pointer.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  EXPECT_FALSE(answer(pointer));
  auto servfail = answer(test::query("bad/name", kTypeA, 0x0102));
  ASSERT_TRUE(servfail);
  EXPECT_EQ((*servfail)[3], 0x82);
  EXPECT_EQ((*servfail)[0], 0x01);
  EXPECT_EQ((*servfail)[1], 0x02);
}

// One dnsmasq is shared by the whole suite. If it fails to start the pointer stays null and every
// test skips. Each test gets its own io_context.
class DnsEngineUpstream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dnsmasq = new Dnsmasq();
    if (!dnsmasq->start()) {
      delete dnsmasq;
      dnsmasq = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete dnsmasq;
    dnsmasq = nullptr;
  }
  void SetUp() override {
    if (!dnsmasq) GTEST_SKIP() << "dnsmasq could not be started on loopback";
  }
  static Dnsmasq* dnsmasq;
  asio::io_context io;
};
Dnsmasq* DnsEngineUpstream::dnsmasq = nullptr;

TEST_F(DnsEngineUpstream, ForwardsBypassedNamesAndRemembersAnswers) {
  auto protector = std::make_shared<CountingProtector>(true);
  auto engine = make_engine({dnsmasq->endpoint()}, std::chrono::seconds(2), protector);
  auto a = run(io, engine->handle_query(test::query("www.dnsdirect.example", kTypeA, 0x7777)));
  ASSERT_TRUE(a);
  EXPECT_EQ(addresses_in(*a), std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(message_id(*a), 0x7777) << "the client's ID comes back";
  EXPECT_EQ(engine->domain_for(make_address("10.1.2.3")), "www.dnsdirect.example");
  EXPECT_EQ(protector->calls.load(), 1);

  // Control names are never faked; other types are forwarded and relayed as received.
  auto control = run(io, engine->handle_query(test::query("api.control.example", kTypeA)));
  ASSERT_TRUE(control);
  EXPECT_EQ(addresses_in(*control), std::vector<std::string>{"10.9.9.9"});
  auto https = run(io, engine->handle_query(test::query_with_opt("www.dnsdirect.example", kTypeHTTPS)));
  ASSERT_TRUE(https);
  EXPECT_GE((*https)[11], 1) << "the resolver's OPT record is relayed";
  auto unknown = run(io, engine->handle_query(test::query("nowhere.dnsdirect.example", 16)));
  ASSERT_TRUE(unknown);
  EXPECT_NE((*unknown)[3] & 0x0F, 0) << "the resolver's refusal is relayed, not replaced";
}

// The silent resolver is asked once and, after the 300 ms time-out, the question goes to dnsmasq.
// So the total time is at least the time-out and the silent resolver sees exactly one ID.
TEST_F(DnsEngineUpstream, SkipsASilentResolverAfterTheTimeOut) {
  FakeResolver silent(io, FakeResolver::Mode::Silent);
  auto engine = make_engine({silent.endpoint(), dnsmasq->endpoint()}, std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  auto a = run(io, engine->handle_query(test::query("www.dnsdirect.example", kTypeA)));
  ASSERT_TRUE(a);
  EXPECT_EQ(addresses_in(*a), std::vector<std::string>{"10.1.2.3"});
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(silent.seen_ids.size(), 1u);
}

// Four forwards with client ID 0x1234 must each return 0x1234, while at least one upstream ID
// differs. This shows the engine picks its own ID and restores the client's. The A record from
// Echo is remembered for domain_for.
TEST(DnsEngineForwarding, RandomUpstreamIdsAndBadAnswers) {
  asio::io_context io;
  FakeResolver echo(io, FakeResolver::Mode::Echo);
  auto engine = make_engine({echo.endpoint()});
  for (int i = 0; i < 4; ++i) {
    auto a = run(io, engine->handle_query(test::query("www.dnsdirect.example", kTypeA, 0x1234)));
    ASSERT_TRUE(a);
    EXPECT_EQ(message_id(*a), 0x1234);
  }
  ASSERT_EQ(echo.seen_ids.size(), 4u);
  EXPECT_TRUE(std::any_of(echo.seen_ids.begin(), echo.seen_ids.end(), [](std::uint16_t id) { return id != 0x1234; }));
  EXPECT_EQ(engine->domain_for(make_address("10.7.7.7")), "www.dnsdirect.example");

  FakeResolver wrong(io, FakeResolver::Mode::WrongId);
  FakeResolver pointer(io, FakeResolver::Mode::ForwardPointer);
  auto wrong_engine = make_engine({wrong.endpoint()});
  EXPECT_EQ(run(io, wrong_engine->handle_query(test::query("www.dnsdirect.example", kTypeA))).error(),
            DnsError::LocalResolutionFailed);
  auto servfail = run(io, answer_udp_query(wrong_engine, test::query("www.dnsdirect.example", kTypeA)));
  ASSERT_TRUE(servfail);
  EXPECT_EQ((*servfail)[3], 0x82);
  // A wrong ID moves on to the next resolver.
  auto second = make_engine({wrong.endpoint(), echo.endpoint()});
  EXPECT_TRUE(run(io, second->handle_query(test::query("www.dnsdirect.example", kTypeA))));
  // An answer whose records cannot be decoded becomes SERVFAIL.
  auto pointer_engine = make_engine({pointer.endpoint()});
  EXPECT_EQ(run(io, pointer_engine->handle_query(test::query("www.dnsdirect.example", kTypeA))).error(),
            DnsError::BadResponse);
  // A protector that refuses: every resolver is skipped.
  auto refusing = make_engine({echo.endpoint()}, std::chrono::seconds(1), std::make_shared<CountingProtector>(false));
  EXPECT_EQ(run(io, refusing->handle_query(test::query("www.dnsdirect.example", kTypeA))).error(),
            DnsError::LocalResolutionFailed);
}

// DNS over TCP through a real loopback connection.
class DnsTcp : public ::testing::Test {
 protected:
  // served is set only once dispatch_dns_tcp has returned. received is the raw stream, length
  // prefixes included.
  struct Outcome {
    bool served = false;
    Expected<void, DnsTcpError> result;
    Bytes received;
  };
  // The client writes all bytes and then half-closes, so the server reads end of stream after the
  // last message. The client reads until the server closes. run_for bounds everything to 10 s,
  // leaving served false if the server never finishes. The lambdas capture locals by reference,
  // which is sound only because run_for returns before they go out of scope.
  Outcome exchange(const Bytes& client_bytes) {
    asio::io_context io;
    auto engine = make_engine({kUnused});
    asio::ip::tcp::acceptor acceptor(io, {make_address("127.0.0.1"), 0});
    Outcome outcome;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto server = co_await acceptor.async_accept(asio::use_awaitable);
      outcome.result = co_await dispatch_dns_tcp(server, engine);
      outcome.served = true;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      asio::ip::tcp::socket client(io);
      co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      co_await asio::async_write(client, asio::buffer(client_bytes), asio::use_awaitable);
      client.shutdown(asio::ip::tcp::socket::shutdown_send);
      std::uint8_t buf[4096];
      for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        outcome.received.insert(outcome.received.end(), buf, buf + n);
      }
    }, asio::detached);
    io.run_for(std::chrono::seconds(10));
    return outcome;
  }
  // Prepends the two-byte big-endian length that DNS over TCP puts before each message; a 33-byte
  // message gets {0, 33}.
  static Bytes framed(const Bytes& m) {
    Bytes out = {static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())};
    out.insert(out.end(), m.begin(), m.end());
    return out;
  }
};

// Reads the first length prefix, slices the first message, then checks that the second prefix
// equals the size of everything left. Together these prove exactly two answers, in question order.
TEST_F(DnsTcp, TwoQuestionsBackToBackGetTwoAnswersInOrder) {
  Bytes both = framed(test::query("one.pa.example", kTypeA, 1));
  const Bytes second = framed(test::query("two.pa.example", kTypeAAAA, 2));
  both.insert(both.end(), second.begin(), second.end());
  const Outcome o = exchange(both);
  ASSERT_TRUE(o.served);
  EXPECT_TRUE(o.result) << "the client's end of stream ends the loop cleanly";
  ASSERT_GE(o.received.size(), 4u);
  const std::size_t first_length = std::size_t(o.received[0]) << 8 | o.received[1];
  ASSERT_GE(o.received.size(), 2 + first_length + 2);
  const Bytes first(o.received.begin() + 2, o.received.begin() + 2 + static_cast<std::ptrdiff_t>(first_length));
  EXPECT_EQ(message_id(first), 1);
  EXPECT_EQ(addresses_in(first), std::vector<std::string>{"198.18.0.1"});
  const Bytes rest(o.received.begin() + 4 + static_cast<std::ptrdiff_t>(first_length), o.received.end());
  EXPECT_EQ(message_id(rest), 2);
  EXPECT_EQ(rest.size(), std::size_t(o.received[2 + first_length]) << 8 | o.received[3 + first_length]);
}

// A zero length, a question with QDCOUNT 2, or end of stream inside a message each end the loop
// with an error and send nothing back. A lone prefix byte followed by end of stream counts as a
// clean close.
TEST_F(DnsTcp, BadFramingClosesTheConnection) {
  const Outcome zero = exchange({0, 0});
  ASSERT_TRUE(zero.served);
  EXPECT_FALSE(zero.result);
  EXPECT_TRUE(zero.received.empty());
  Bytes two = test::query("x.pa.example", kTypeA);
  two[5] = 2;
  const Outcome unparsable = exchange(framed(two));
  EXPECT_FALSE(unparsable.result);
  EXPECT_TRUE(unparsable.received.empty());
  Bytes cut = framed(test::query("x.pa.example", kTypeA));
  cut.pop_back();
  EXPECT_FALSE(exchange(cut).result) << "end of stream inside a message";
  EXPECT_TRUE(exchange({0}).result) << "end of stream inside the length prefix";
  EXPECT_EQ(message(DnsTcpError::RelayFailed), "TCP relay failed");
}

}  // namespace
}  // namespace qc::dns
