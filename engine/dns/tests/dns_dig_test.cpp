// dig (BIND's resolver tool) as an independent querier: our answers must
// read as well-formed DNS on the wire, over UDP and over TCP.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdio>
#include <thread>

#include "dns/dns_transport.h"
#include "rulepack/tests/test_files.h"

namespace qc::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;

// Runs the command through the shell with popen and returns everything it wrote to stdout, read in
// 512-byte chunks. When popen fails the result is empty, which SetUp treats the same as dig being
// absent.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 512> buf;
  while (std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  ::pclose(pipe);
  return out;
}

class DigQuerier : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_command("command -v dig").empty()) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
    auto pack = rulepack::RulePack::from_bytes(rulepack::test::fixture("router"));
    ASSERT_TRUE(pack);
    auto router = policy::PolicyRouter::create(*pack, 0, "main", {{"pool-a", {"pool-a-set"}}}, {"probe.example"});
    ASSERT_TRUE(router);
    // Port 9 on loopback has no resolver, so forwarded questions fail after the one-second
    // time-out, well inside the three seconds dig waits.
    auto engine = DnsEngine::create(*router, {asio::ip::udp::endpoint(make_address("127.0.0.1"), 9)},
                                    std::chrono::seconds(1), nullptr, false);
    ASSERT_TRUE(engine);
    engine_ = *engine;
    // Both servers are spawned before the io thread starts, so they are already queued when run
    // begins. The stop in TearDown makes run return and abandons their loops.
    asio::co_spawn(io_, serve_udp(), asio::detached);
    asio::co_spawn(io_, serve_tcp(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  asio::awaitable<void> serve_udp() {
    for (;;) {
      // A fresh 65535-byte buffer per datagram holds the largest UDP payload. It is cut to the
      // received length before being moved into the engine.
      Bytes buf(65535);
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buf.resize(n);
      // When answer_udp_query yields nothing, the datagram gets no reply and dig reports a
      // time-out.
      if (auto answer = co_await answer_udp_query(engine_, std::move(buf)))
        co_await udp_.async_send_to(asio::buffer(*answer), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::awaitable<void> serve_tcp() {
    for (;;) {
      auto [ec, socket] = co_await tcp_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      (void)co_await dispatch_dns_tcp(socket, engine_);
    }
  }
  // Picks the port of the socket that matches the transport. One try of three seconds bounds each
  // run, and stderr is merged so a failure shows in the assertion text.
  std::string dig(const std::string& args, bool tcp = false) {
    return run_command("dig @127.0.0.1 -p " + std::to_string(tcp ? tcp_.local_endpoint().port() : udp_.local_endpoint().port()) +
                       " +tries=1 +time=3 " + (tcp ? "+tcp " : "") + args + " 2>&1");
  }

  asio::io_context io_;
  asio::ip::udp::socket udp_{io_, asio::ip::udp::endpoint(make_address("127.0.0.1"), 0)};
  asio::ip::tcp::acceptor tcp_{io_, asio::ip::tcp::endpoint(make_address("127.0.0.1"), 0)};
  SharedDnsEngine engine_;
  std::thread thread_;
};

TEST_F(DigQuerier, ReadsFakeAndEmptyAnswers) {
  const std::string a = dig("Proxied.PA.example A");
  EXPECT_NE(a.find("status: NOERROR"), std::string::npos) << a;
  EXPECT_NE(a.find("ANSWER: 1"), std::string::npos) << a;
  EXPECT_NE(a.find("198.18.0.1"), std::string::npos) << a;
  EXPECT_NE(a.find("60\tIN\tA"), std::string::npos) << a;
  const std::string aaaa = dig("proxied.pa.example AAAA");
  EXPECT_NE(aaaa.find("status: NOERROR"), std::string::npos) << aaaa;
  EXPECT_NE(aaaa.find("ANSWER: 0"), std::string::npos) << aaaa;
  const std::string tcp = dig("other.pa.example A", true);
  EXPECT_NE(tcp.find("198.18.0.2"), std::string::npos) << tcp;
  const std::string again = dig("other.pa.example A");
  EXPECT_NE(again.find("198.18.0.2"), std::string::npos) << "stable across transports: " << again;
  // No resolver answers on port 9: a forwarded question gets SERVFAIL.
  const std::string servfail = dig("www.dnsdirect.example A");
  EXPECT_NE(servfail.find("status: SERVFAIL"), std::string::npos) << servfail;
}

}  // namespace
}  // namespace qc::dns
