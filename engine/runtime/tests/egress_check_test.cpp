// The egress check: its request, the trace parser, and collection through a
// real loopback TCP stream from a scripted trace server.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "runtime/egress_check.h"

namespace qc::runtime {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Presents the test text as the byte span parse_trace_country takes.
Expected<std::string, StartError> parse(std::string_view text) {
  return parse_trace_country(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The Host line drops the port (8080 does not appear), and only an IPv6 literal is bracketed.
TEST(EgressRequestTest, ExactBytesHostWithoutPortAndBracketedIpv6) {
  EXPECT_EQ(verification_request({"trace.example", 8080, "/cdn-cgi/trace"}),
            "GET /cdn-cgi/trace HTTP/1.1\r\nHost: trace.example\r\nUser-Agent: QuorCore/0.1\r\n"
            "Accept: text/plain\r\nConnection: close\r\n\r\n");
  EXPECT_NE(verification_request({"2001:db8::1", 80, "/t"}).find("\r\nHost: [2001:db8::1]\r\n"), std::string::npos);
  EXPECT_NE(verification_request({"192.0.2.1", 80, "/t"}).find("\r\nHost: 192.0.2.1\r\n"), std::string::npos);
}

// The table expects 2xx statuses, including "+200", to pass, and lowercase codes to be uppercased.
// It also expects surrounding ASCII and Unicode white space to be trimmed. It refuses non-2xx
// statuses, any bad loc line even alongside a good one, digits, an uppercase key, a missing or
// empty value, invalid UTF-8, a missing status code and empty input.
TEST(TraceParseTest, Table) {
  struct Case {
    std::string response;
    std::optional<std::string> country;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nip=1.2.3.4\nloc=us\n", "US"},
      {"HTTP/1.1 203 Non-Authoritative\r\n\r\nloc=DE\r\n", "DE"},
      {"HTTP/1.1 +200 OK\r\n\r\nloc=fr", "FR"},
      {"HTTP/1.1 200 OK\r\n\r\n   loc=nl  \r\n", "NL"},
      {"HTTP/1.1 200 OK\r\n\r\n\xE3\x80\x80loc=jp\xC2\xA0\xE2\x80\xA8\n", "JP"},  // Unicode white space
      {"HTTP/1.1 404 Not Found\r\n\r\nloc=US\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\nloc=USA\nloc=US\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\nloc=U1\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\nLOC=US\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\nip=1.2.3.4\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\nloc=\xff\xfe\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\nloc=", std::nullopt},
      {"HTTP/1.1\r\n\r\nloc=US\n", std::nullopt},
      {"", std::nullopt},
  };
  // Every refusal must be egress_verification_failed, not merely some error.
  for (const auto& c : cases) {
    auto result = parse(c.response);
    if (c.country) {
      ASSERT_TRUE(result.has_value()) << c.response;
      EXPECT_EQ(*result, *c.country);
    } else {
      ASSERT_FALSE(result.has_value()) << c.response;
      EXPECT_EQ(result.error(), StartError::egress_verification_failed);
    }
  }
}

// A loc line counts as complete once two letters follow it or a line end arrives, even with
// nothing after the prefix. A lone letter does not count, and other keys never do.
TEST(TraceParseTest, LocLineCompleteness) {
  auto complete = [](std::string_view s) {
    return trace_loc_line_complete(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_FALSE(complete("HTTP/1.1 200 OK\r\n\r\nloc="));
  EXPECT_FALSE(complete("HTTP/1.1 200 OK\r\n\r\nloc=U"));
  EXPECT_TRUE(complete("HTTP/1.1 200 OK\r\n\r\nloc=US"));
  EXPECT_TRUE(complete("HTTP/1.1 200 OK\r\n\r\nloc=\n"));
  EXPECT_FALSE(complete("HTTP/1.1 200 OK\r\n\r\nip=1\n"));
}

// A loopback TCP connection as the check's stream.
class TcpTraceStream final : public TraceStream {
 public:
  explicit TcpTraceStream(tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<bool> write_all(std::span<const std::uint8_t> bytes) override {
    auto [error, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                                 asio::as_tuple(asio::use_awaitable));
    co_return !error;
  }
  asio::awaitable<std::optional<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                       asio::as_tuple(asio::use_awaitable));
    // End of stream comes back as 0 bytes and any other error as nullopt, so the check can tell a
    // finished response from a broken one.
    if (error == asio::error::eof) co_return std::size_t{0};
    if (error) co_return std::nullopt;
    co_return n;
  }
  asio::awaitable<void> finish() override {
    boost::system::error_code ignored;
    // Half-closes only the sending side so the response can still be read; a shutdown error is
    // ignored.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }

 private:
  tcp::socket socket_;
};

// Accepts one connection, reads the request, then plays the script: each
// piece is written after its pause; the connection stays open unless the
// script ends with close.
struct ScriptedTraceServer {
  struct Piece {
    std::chrono::milliseconds pause;
    std::string bytes;
  };
  asio::io_context context;
  tcp::acceptor acceptor;
  std::string received_request;
  std::thread thread;

  // The acceptor binds in the constructor before the thread starts, so endpoint() is usable at
  // once and the client cannot connect before the bind. Port 0 picks a free port.
  ScriptedTraceServer(const tcp::endpoint& bind, std::vector<Piece> script, bool close_at_end)
      : acceptor(context, bind) {
    thread = std::thread([this, script = std::move(script), close_at_end] {
      tcp::socket peer(context);
      boost::system::error_code error;
      acceptor.accept(peer, error);
      if (error) return;
      asio::streambuf request;
      // The request has no body, so reading up to the blank line captures it whole for the tests
      // to compare.
      asio::read_until(peer, request, "\r\n\r\n", error);
      received_request.assign(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
      for (const auto& piece : script) {
        // The pauses split one response over separate writes, so the check sees it arrive in
        // pieces.
        std::this_thread::sleep_for(piece.pause);
        asio::write(peer, asio::buffer(piece.bytes), error);
      }
      if (close_at_end) return;
      char sink[64];
      // Keeps the connection open until the client shuts down or closes, so the response end is
      // never signalled by end of stream.
      peer.read_some(asio::buffer(sink), error);  // until the client is done
    });
  }
  ~ScriptedTraceServer() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Waits for the script thread so received_request is final and the socket is closed before the
    // fields are destroyed.
    thread.join();
  }
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
};

// Runs one check on its own single-threaded context against a real loopback socket. The read
// timeout defaults to kTraceReadTimeout.
Expected<std::string, StartError> run_check(const tcp::endpoint& server, VerificationConfig verification,
                                            std::chrono::nanoseconds read_timeout = kTraceReadTimeout) {
  asio::io_context context(1);
  auto future = asio::co_spawn(
      context,
      [&]() -> asio::awaitable<Expected<std::string, StartError>> {
        tcp::socket socket(context);
        co_await socket.async_connect(server, asio::use_awaitable);
        TcpTraceStream stream(std::move(socket));
        co_return co_await check_egress_on(stream, verification, read_timeout);
      },
      asio::use_future);
  context.run();
  return future.get();
}

const tcp::endpoint kLoopback4(asio::ip::make_address("127.0.0.1"), 0);

// The server never closes, so a pass shows the check returned at the complete loc line; "se" comes
// back uppercased.
TEST(EgressCheckTest, StopsAtACompleteLocLineWithoutWaitingForTheEnd) {
  ScriptedTraceServer server(kLoopback4, {{0ms, "HTTP/1.1 200 OK\r\n\r\nfl=1\nloc=se\nts=1\n"}}, false);
  auto result = run_check(server.endpoint(), {"trace.example", 8080, "/cdn-cgi/trace"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "SE");
  EXPECT_EQ(server.received_request,
            "GET /cdn-cgi/trace HTTP/1.1\r\nHost: trace.example\r\nUser-Agent: QuorCore/0.1\r\n"
            "Accept: text/plain\r\nConnection: close\r\n\r\n");
}

// Each letter arrives 100 ms apart in its own write, so reading must continue past the prefix
// until the code is whole.
TEST(EgressCheckTest, LettersArrivingAfterTheLocPrefixStillCount) {
  ScriptedTraceServer server(kLoopback4, {{0ms, "HTTP/1.1 200 OK\r\n\r\nloc="}, {100ms, "c"}, {100ms, "h\n"}},
                             false);
  auto result = run_check(server.endpoint(), {"127.0.0.1", 80, "/t"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "CH");
}

// The first block expects end of stream to complete "loc=jp" without a line end. The second
// expects silence on an open connection to fail after 300 ms. The third expects a 502 status to
// fail despite a valid loc line.
TEST(EgressCheckTest, EndOfStreamSilenceAndBadStatus) {
  {
    ScriptedTraceServer server(kLoopback4, {{0ms, "HTTP/1.1 200 OK\r\n\r\nip=1\n"}, {50ms, "loc=jp"}}, true);
    auto result = run_check(server.endpoint(), {"h", 80, "/t"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "JP");
  }
  {
    ScriptedTraceServer server(kLoopback4, {{0ms, "HTTP/1.1 200 OK\r\n\r\n"}}, false);
    auto result = run_check(server.endpoint(), {"h", 80, "/t"}, 300ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), StartError::egress_verification_failed);
  }
  {
    ScriptedTraceServer server(kLoopback4, {{0ms, "HTTP/1.1 502 Bad Gateway\r\n\r\nloc=US\n"}}, true);
    auto result = run_check(server.endpoint(), {"h", 80, "/t"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), StartError::egress_verification_failed);
  }
}

TEST(EgressCheckTest, ResponseIsCappedWhenNoLocLineComes) {
  std::vector<ScriptedTraceServer::Piece> script{{0ms, "HTTP/1.1 200 OK\r\n\r\n"}};
  // 40 lines of 1025 bytes, about 41,000 bytes with no loc line, sent well within the 2 s read
  // timeout.
  for (int i = 0; i < 40; ++i) script.push_back({0ms, std::string(1024, 'a') + "\n"});
  ScriptedTraceServer server(kLoopback4, std::move(script), false);
  auto result = run_check(server.endpoint(), {"h", 80, "/t"}, 2s);
  ASSERT_FALSE(result.has_value());  // stopped at the cap, not by the silence after it
  EXPECT_EQ(result.error(), StartError::egress_verification_failed);
}

TEST(EgressCheckTest, Ipv6LoopbackServerGetsABracketedHost) {
  boost::system::error_code error;
  asio::io_context probe_context;
  tcp::acceptor probe(probe_context, tcp::v6());
  // Probing a bind on ::1 first lets the test skip on hosts without IPv6 loopback instead of
  // failing.
  probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), error);
  if (error) GTEST_SKIP() << "no IPv6 loopback here";
  probe.close();
  ScriptedTraceServer server(tcp::endpoint(asio::ip::make_address("::1"), 0),
                             {{0ms, "HTTP/1.1 200 OK\r\n\r\nloc=gb\n"}}, false);
  auto result = run_check(server.endpoint(), {"::1", 80, "/cdn-cgi/trace"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "GB");
  EXPECT_NE(server.received_request.find("\r\nHost: [::1]\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qc::runtime
