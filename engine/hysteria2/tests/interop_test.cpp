// The client against the Go test server on loopback: authentication and its
// refusals, pins and web-PKI, Salamander, TCP streams, reconnection, UDP.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "go_peer.h"
#include "hysteria2/client.h"
#include "support/run_with_limit.h"

namespace qc::hysteria2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::GoPeer;
using testing::TcpEcho;
using testing::UdpEcho;
using Kind = Hysteria2RuntimeError::Kind;
using Bytes = std::vector<std::uint8_t>;

// Runs one task on the loop until it finishes (bounded).
void run(asio::io_context& io, std::function<asio::awaitable<void>()> task, std::chrono::seconds limit = 60s) {
  // The task is created only here, so references it captures must live until run returns; a task
  // still running at the limit fails the calling test.
  ASSERT_TRUE(qc::testing::run_with_limit(io, task(), limit)) << "task did not finish in time";
  io.poll();  // what the task left posted (stream resets, flushes) goes out too
}

// Suspends only the calling coroutine, leaving the loop free to run the client's own work
// meanwhile.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Per-run client settings for make_config; the defaults give a pinned connection authenticated
// with "secret", with 3 s connect and handshake limits.
struct Options {
  std::string password = "secret";
  std::optional<std::string> obfs;
  bool pin = true;
  // When set, becomes pin_sha256 in place of the server's reported pin, whatever pin says.
  std::optional<std::string> explicit_pin;
  std::string server_name = "hy2.test";
  std::shared_ptr<const TrustAnchors> anchors;
  std::chrono::milliseconds connect = 3000ms;
  std::chrono::milliseconds handshake = 3000ms;
  contract::SharedSocketProtector protector;
};

// explicit_pin comes first, then the server's pin when pin is true and the server gave one;
// otherwise no pin is set and the certificate is checked against anchors.
Hysteria2ClientConfig make_config(const GoPeer& peer, const Options& o = {}) {
  core::Hysteria2Config fields;
  fields.server_name = o.server_name;
  fields.authentication = core::SecretString(o.password);
  if (o.obfs) fields.obfuscation_password = core::SecretString(*o.obfs);
  if (o.explicit_pin) {
    fields.pin_sha256 = *o.explicit_pin;
  } else if (o.pin && !peer.pin().empty()) {
    fields.pin_sha256 = peer.pin();
  }
  // 80,000,001 is the figure the server reports back as cc_rx in
  // AuthenticatesAndSendsTheRequestHeaders; 30s fills the third slot of TimeoutPolicy::create.
  Hysteria2RuntimeOptions options{peer.endpoint(), 80'000'001,
                                  contract::TimeoutPolicy::create(o.connect, o.handshake, 30s).value(), o.protector,
                                  false};
  auto config = Hysteria2ClientConfig::from_endpoint(std::move(fields), std::move(options)).value();
  config.trust_anchors = o.anchors;
  return config;
}

// Server arguments and client options of a run with or without Salamander.
std::pair<std::vector<std::string>, Options> salamander_setup(bool obfuscated, const std::string& password) {
  if (!obfuscated) return {{}, Options{}};
  Options options;
  options.obfs = password;
  return {{"-obfs", password}, options};
}

Expected<std::shared_ptr<Hysteria2Client>, Hysteria2RuntimeError> connect_now(asio::io_context& io,
                                                                              Hysteria2ClientConfig config) {
  // If run stops at its limit before the connect completes, this InvalidConfiguration error is
  // what the caller gets.
  Expected<std::shared_ptr<Hysteria2Client>, Hysteria2RuntimeError> result =
      unexpected(Hysteria2RuntimeError(Kind::InvalidConfiguration));
  run(io, [&]() -> asio::awaitable<void> { result = co_await Hysteria2Client::connect(std::move(config)); });
  return result;
}

contract::Destination loopback(std::uint16_t port) { return contract::Destination::parse("127.0.0.1", port).value(); }

// A seeded mt19937 gives the same payload on every run; each byte keeps only the low 8 bits of a
// draw.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(generator());
  return out;
}

// Writes everything, finishes the stream and reads until its end.
asio::awaitable<Bytes> echo_through(Hysteria2TcpStream& stream, const Bytes& data) {
  Bytes received;
  bool writer_done = false;
  // The writer runs as its own coroutine, so reading goes on while data is still going out.
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [&]() -> asio::awaitable<void> {
        auto written = co_await stream.async_write_all(data);
        EXPECT_TRUE(written);
        EXPECT_TRUE(stream.shutdown_write());
        writer_done = true;
      },
      asio::detached);
  std::uint8_t buffer[16384];
  for (;;) {
    auto n = co_await stream.async_read_some(buffer);
    // A read error or a zero-byte read, which marks end of stream, ends the loop.
    if (!n || *n == 0) break;
    received.insert(received.end(), buffer, buffer + *n);
  }
  // TcpEcho shuts its send side only after reading the writer's end of stream, so reaching end of
  // stream here implies the writer finished.
  EXPECT_TRUE(writer_done);
  co_return received;
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped rather than failed, so builds without the server binary still pass.
    if (!std::filesystem::exists(testing::server_binary())) GTEST_SKIP() << "Go test server was not built";
  }
  asio::io_context io;
};

TEST_F(Interop, AuthenticatesAndSendsTheRequestHeaders) {
  GoPeer peer({});
  ASSERT_TRUE(peer.ready());
  auto client = connect_now(io, make_config(peer));
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE((*client)->udp_supported());
  auto auth = peer.wait_event(GoPeer::named("auth"));
  ASSERT_TRUE(auth);
  EXPECT_TRUE((*auth)["ok"].get<bool>());
  EXPECT_EQ((*auth)["authority"], "hysteria");
  EXPECT_EQ((*auth)["path"], "/auth");
  EXPECT_EQ((*auth)["cc_rx"], "10000001");  // (80,000,001 + 7) / 8
  std::string padding = (*auth)["padding"];
  // Exactly 192 characters, all lowercase hexadecimal digits.
  EXPECT_EQ(padding.size(), 192u);
  EXPECT_EQ(padding.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto params = peer.wait_event(GoPeer::named("params"));
  ASSERT_TRUE(params);
  // A plain run gives 1472; the Salamander run in TcpStreamsAreByteExactAndCounted expects 1464, 8
  // bytes fewer.
  EXPECT_EQ((*params)["max_udp_payload_size"], 1472);
  EXPECT_EQ((*params)["max_datagram_frame_size"], 65535);
  std::string shown = (*client)->debug_string();
  EXPECT_NE(shown.find("remote_address: 127.0.0.1:"), std::string::npos);
  // The address is shown, but the password "secret" never appears.
  EXPECT_EQ(shown.find("secret"), std::string::npos);
  // Releasing the client releases its session: the server sees "client dropped".
  client->reset();
  auto closed = peer.wait_event(GoPeer::named("closed"));
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "client dropped");
  EXPECT_EQ((*closed)["code"], 0);
}

// Each case gets its own server, so arguments and switches never carry over. The close reason is
// checked only where a case names one.
TEST_F(Interop, EveryRefusalHasItsError) {
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    std::vector<std::pair<std::string, std::string>> switches;
    Options options;
    Kind expected;
    const char* close_reason;
  };
  Options wrong_password;
  wrong_password.password = "wrong";
  Options short_handshake;
  short_handshake.handshake = 400ms;
  Options short_connect;
  short_connect.connect = 400ms;
  Options refusing_protector;
  // Rejects every socket it is given.
  struct Refuse : contract::SocketProtector {
    Expected<void, contract::RuntimeContractError> protect(contract::PlatformSocket) override {
      return unexpected(contract::RuntimeContractError::ProtectionRejected);
    }
  };
  refusing_protector.protector = std::make_shared<Refuse>();
  const Case cases[] = {
      {"wrong password", {}, {}, wrong_password, Kind::AuthenticationRejected, "authentication rejected"},
      {"status 200", {}, {{"auth-status", "200"}}, {}, Kind::AuthenticationRejected, "authentication rejected"},
      {"no answer", {}, {{"no-auth-reply", "on"}}, short_handshake, Kind::HandshakeTimedOut, nullptr},
      {"black hole", {"-blackhole"}, {}, short_connect, Kind::QuicConnectTimedOut, nullptr},
      {"protector refuses", {}, {}, refusing_protector, Kind::SocketProtectionFailed, nullptr},
  };
  for (const auto& c : cases) {
    GoPeer peer(c.server_args);
    ASSERT_TRUE(peer.ready()) << c.name;
    // Switches are set before connecting, so they govern this client's handshake; each must be
    // acknowledged before the next.
    for (const auto& [name, value] : c.switches) ASSERT_TRUE(peer.set(name, value)) << c.name;
    auto started = std::chrono::steady_clock::now();
    auto client = connect_now(io, make_config(peer, c.options));
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error(), Hysteria2RuntimeError(c.expected)) << c.name << ": " << client.error();
    // Each failure must come within 3 s; the time-out cases use 400 ms limits to end well inside
    // that.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
    if (c.close_reason) {
      auto closed = peer.wait_event(GoPeer::named("closed"));
      ASSERT_TRUE(closed) << c.name;
      EXPECT_EQ((*closed)["reason"], c.close_reason) << c.name << ": " << closed->dump();
      EXPECT_EQ((*closed)["code"], 0) << c.name << ": " << closed->dump();
    }
  }
}

TEST_F(Interop, UdpFlagFollowsTheFirstHeaderValue) {
  // Only the first value before | decides, compared without case, and only true counts:
  // "true|false" gives true, "false|true" false, "1" false.
  const std::pair<const char*, bool> cases[] = {
      {"true", true}, {"TRUE", true}, {"True", true}, {"true|false", true}, {"false|true", false},
      {"1", false},   {"yes", false}, {"none", false},
  };
  GoPeer peer({});
  ASSERT_TRUE(peer.ready());
  // One server serves every case; each set changes the header for later connections, and each
  // client ends with its iteration.
  for (const auto& [value, expected] : cases) {
    ASSERT_TRUE(peer.set("udp-header", value));
    auto client = connect_now(io, make_config(peer));
    ASSERT_TRUE(client) << value;
    EXPECT_EQ((*client)->udp_supported(), expected) << value;
  }
}

TEST_F(Interop, PinsAndWebPki) {
  // The process id keeps concurrent runs out of each other's directories; the server writes its CA
  // certificate there, read back below as trust anchors.
  auto dir = std::filesystem::temp_directory_path() / ("hy2-ca-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto ca_path = (dir / "ca.pem").string();
  GoPeer peer({"-ca-out", ca_path});
  ASSERT_TRUE(peer.ready());
  std::ifstream ca_file(ca_path);
  std::stringstream ca_pem;
  ca_pem << ca_file.rdbuf();
  auto test_ca = std::make_shared<TrustAnchors>(TrustAnchors{ca_pem.str()});

  std::string upper_colon_pin;
  // Turns the server's hexadecimal pin into uppercase pairs joined by colons, e.g. "ab12cd"
  // becomes "AB:12:CD".
  for (std::size_t i = 0; i < peer.pin().size(); i += 2) {
    if (i) upper_colon_pin += ':';
    upper_colon_pin += static_cast<char>(std::toupper(peer.pin()[i]));
    upper_colon_pin += static_cast<char>(std::toupper(peer.pin()[i + 1]));
  }
  Options right;
  Options right_colons;
  right_colons.explicit_pin = upper_colon_pin;
  Options wrong;
  // 64 hexadecimal digits, the length of a SHA-256 digest written in hex.
  wrong.explicit_pin = std::string(64, 'a');
  wrong.anchors = test_ca;  // even a chain the roots accept is refused when the pin differs
  Options web_pki;
  // No pin but anchors set: the certificate must chain to the test CA and match server_name.
  web_pki.pin = false;
  web_pki.anchors = test_ca;
  // Neither pin nor anchors, so the test CA goes unused and the case expects refusal.
  Options public_roots;
  public_roots.pin = false;
  Options wrong_name = web_pki;
  wrong_name.server_name = "other.test";
  Options pinned_other_name = right;
  pinned_other_name.server_name = "other.test";  // pins ignore the name

  const std::tuple<const char*, Options, bool> cases[] = {
      {"right pin", right, true},
      {"right pin, colon form", right_colons, true},
      {"right pin, other name", pinned_other_name, true},
      {"wrong pin", wrong, false},
      {"web-PKI with test CA", web_pki, true},
      {"web-PKI with public roots", public_roots, false},
      {"web-PKI, name mismatch", wrong_name, false},
  };
  for (const auto& [name, options, accepted] : cases) {
    auto client = connect_now(io, make_config(peer, options));
    EXPECT_EQ(client.has_value(), accepted) << name;
    // Every refusal in this table is expected as QuicConnectFailed rather than a kind of its own.
    if (!accepted && !client) {
      EXPECT_EQ(client.error(), Hysteria2RuntimeError(Kind::QuicConnectFailed)) << name;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(Interop, TcpStreamsAreByteExactAndCounted) {
  // Runs once plain and once with Salamander, each with its own server, echo target and client.
  for (bool obfuscated : {false, true}) {
    SCOPED_TRACE(obfuscated ? "salamander" : "plain");
    auto [args, options] = salamander_setup(obfuscated, "salamander-pass");
    GoPeer peer(args);
    ASSERT_TRUE(peer.ready());
    TcpEcho echo;
    auto client = connect_now(io, make_config(peer, options));
    ASSERT_TRUE(client) << client.error();
    // With Salamander the server reports 1464 rather than the 1472 of a plain run.
    if (obfuscated) {
      auto params = peer.wait_event(GoPeer::named("params"));
      ASSERT_TRUE(params);
      EXPECT_EQ((*params)["max_udp_payload_size"], 1464);
    }
    // 1 << 20 = 1,048,576 bytes from seed 7.
    Bytes data = random_bytes(1 << 20, 7);
    run(io, [&]() -> asio::awaitable<void> {
      auto stream = co_await (*client)->open_tcp(loopback(echo.port()));
      EXPECT_TRUE(stream);
      if (!stream) co_return;
      // Opening the stream alone counts over 32 + 2 + 16 = 50 bytes of overhead; the transfer must
      // then add no more.
      auto overhead_after_open = (*client)->counters()->snapshot().protocol_overhead_bytes;
      EXPECT_GT(overhead_after_open, 32u + 2 + 16);
      auto received = co_await echo_through(*stream, data);
      EXPECT_TRUE(received == data) << received.size();
      auto counted = (*client)->counters()->snapshot();
      // Counters hold payload only: exactly 1,048,576 bytes each way.
      EXPECT_EQ(counted.uplink_bytes, data.size());
      EXPECT_EQ(counted.downlink_bytes, data.size());
      EXPECT_EQ(counted.protocol_overhead_bytes, overhead_after_open);
    });
    // The server's tcp event names the target the client asked for.
    auto tcp = peer.wait_event(GoPeer::named("tcp"));
    ASSERT_TRUE(tcp);
    EXPECT_EQ((*tcp)["address"], "127.0.0.1:" + std::to_string(echo.port()));
  }
}

// A client without Salamander, or with another password, fails through the 500 ms connect
// time-out, not through a refusal.
TEST_F(Interop, SalamanderMismatchNeverCompletesTheHandshake) {
  GoPeer peer({"-obfs", "server-key"});
  ASSERT_TRUE(peer.ready());
  Options plain;
  plain.connect = 500ms;
  auto unobfuscated = connect_now(io, make_config(peer, plain));
  ASSERT_FALSE(unobfuscated);
  EXPECT_EQ(unobfuscated.error(), Hysteria2RuntimeError(Kind::QuicConnectTimedOut));
  Options other_key = plain;
  other_key.obfs = "client-key";
  auto mismatched = connect_now(io, make_config(peer, other_key));
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error(), Hysteria2RuntimeError(Kind::QuicConnectTimedOut));
}

TEST_F(Interop, TcpResponseVariants) {
  struct Case {
    const char* mode;
    std::optional<Kind> error;
    std::optional<Hysteria2WireError> wire;
  };
  const Case cases[] = {
      {"coalesce", std::nullopt, std::nullopt},
      {"split", std::nullopt, std::nullopt},
      {"maximal", std::nullopt, std::nullopt},  // 69,639 bytes: the largest valid response
      {"reject", Kind::TcpRequestRejected, std::nullopt},
      {"truncate", Kind::TcpResponseTruncated, std::nullopt},
      {"empty", Kind::TcpResponseTruncated, std::nullopt},
      {"badstatus", std::nullopt, Hysteria2WireError::InvalidTcpStatus},
      {"hang", Kind::HandshakeTimedOut, std::nullopt},
  };
  GoPeer peer({});
  ASSERT_TRUE(peer.ready());
  // The target speaks first, so each accepted stream has six bytes to read without the test
  // writing anything.
  TcpEcho banner("BANNER");
  Options options;
  // The 500 ms handshake limit bounds the hang mode.
  options.handshake = 500ms;
  auto client = connect_now(io, make_config(peer, options));
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    // One client serves every mode, so each failure also shows the connection survives it.
    ASSERT_TRUE(peer.set("tcp-mode", c.mode));
    run(io, [&]() -> asio::awaitable<void> {
      auto before = (*client)->counters()->snapshot();
      auto stream = co_await (*client)->open_tcp(loopback(banner.port()));
      if (c.error || c.wire) {
        EXPECT_FALSE(stream) << c.mode;
        if (!stream) {
          // A wire error, when the case has one, takes precedence over the runtime kind.
          auto expected = c.wire ? Hysteria2RuntimeError(*c.wire) : Hysteria2RuntimeError(*c.error);
          EXPECT_EQ(stream.error(), expected) << c.mode << ": " << stream.error();
        }
        co_return;
      }
      EXPECT_TRUE(stream) << c.mode;
      if (!stream) co_return;
      if (std::string_view(c.mode) == "coalesce") {
        // The six banner bytes arrived with the response and wait as prefetched data; a
        // zero-length read returns 0 at once without consuming them.
        EXPECT_EQ(stream->prefetched_remaining(), 6u);
        EXPECT_EQ(stream->debug_string(), "Hysteria2TcpStream { prefetched_remaining: 6, .. }");
        std::uint8_t none[1];
        auto empty_read = co_await stream->async_read_some(std::span<std::uint8_t>(none, 0));
        EXPECT_TRUE(empty_read && *empty_read == 0);
      }
      std::uint8_t buffer[6];
      std::size_t got = 0;
      // Reads until six bytes are in, since they may come in several pieces.
      while (got < 6) {
        auto n = co_await stream->async_read_some(std::span<std::uint8_t>(buffer + got, 6 - got));
        if (!n || *n == 0) break;
        got += *n;
      }
      EXPECT_EQ(std::string(buffer, buffer + got), "BANNER") << c.mode;
      auto after = (*client)->counters()->snapshot();
      // Downlink grows by the six banner bytes only, so response bytes are not counted as payload.
      EXPECT_EQ(after.downlink_bytes - before.downlink_bytes, 6u) << c.mode;
    });
    // A failed stream never takes the connection down.
    EXPECT_FALSE((*client)->connection_failed()) << c.mode;
  }
  EXPECT_EQ((*client)->reconnect_count(), 0u);
}

TEST_F(Interop, OneSharedReconnectionAfterTheServerDrops) {
  GoPeer peer({});
  ASSERT_TRUE(peer.ready());
  TcpEcho echo;
  auto client = connect_now(io, make_config(peer));
  ASSERT_TRUE(client);
  // Kept open across the drop so its session can be checked afterwards.
  std::optional<Hysteria2TcpStream> old_stream;
  run(io, [&]() -> asio::awaitable<void> {
    auto stream = co_await (*client)->open_tcp(loopback(echo.port()));
    EXPECT_TRUE(stream);
    if (stream) old_stream.emplace(std::move(*stream));
  });
  // The server drops the connection; the loop below gives the client up to 50 × 20 ms = 1 s to
  // notice.
  peer.command("drop");
  ASSERT_TRUE(peer.wait_event(GoPeer::named("dropped")));
  run(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50 && !(*client)->connection_failed(); ++i) co_await sleep_for(20ms);
  });
  ASSERT_TRUE((*client)->connection_failed());
  int succeeded = 0;
  run(io, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    int finished = 0;
    // Three openings start at once on the failed connection, with payloads of 1000, 1001 and 1002
    // bytes from seeds 0, 1 and 2; i is captured by value because the loop variable moves on.
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          executor,
          [&, i]() -> asio::awaitable<void> {
            auto stream = co_await (*client)->open_tcp(loopback(echo.port()));
            if (stream) {
              Bytes data = random_bytes(1000 + i, i);
              auto back = co_await echo_through(*stream, data);
              if (back == data) ++succeeded;
            }
            ++finished;
          },
          asio::detached);
    }
    while (finished < 3) co_await sleep_for(10ms);
  });
  EXPECT_EQ(succeeded, 3);
  // All three succeeded through one reconnection, so concurrent openings share it.
  EXPECT_EQ((*client)->reconnect_count(), 1u);
  EXPECT_FALSE((*client)->connection_failed());
  // The stream on the replaced session still holds that session.
  ASSERT_TRUE(old_stream);
  EXPECT_TRUE(old_stream->session()->close_reason().has_value());
}

TEST_F(Interop, PathChangeCloseAndFailedReconnection) {
  auto peer = std::make_unique<GoPeer>(std::vector<std::string>{});
  ASSERT_TRUE(peer->ready());
  TcpEcho echo;
  Options options;
  options.connect = 400ms;
  auto client = connect_now(io, make_config(*peer, options));
  ASSERT_TRUE(client);
  // The first call closes the session and returns true; the second finds it already closed and
  // returns false.
  EXPECT_TRUE((*client)->close_for_path_change());
  EXPECT_FALSE((*client)->close_for_path_change());
  auto closed = peer->wait_event(GoPeer::named("closed"));
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "physical path changed");
  run(io, [&]() -> asio::awaitable<void> {
    // This opening reconnects, taking reconnect_count to 1.
    auto stream = co_await (*client)->open_tcp(loopback(echo.port()));
    EXPECT_TRUE(stream);
  });
  EXPECT_EQ((*client)->reconnect_count(), 1u);

  // With the server gone, a reconnection fails and leaves the closed session current.
  auto port = peer->port();
  // Destroying the peer stops the server, so the next reconnection gets no answer within the 400
  // ms connect limit.
  peer.reset();
  EXPECT_TRUE((*client)->close_for_path_change());
  run(io, [&]() -> asio::awaitable<void> {
    auto stream = co_await (*client)->open_tcp(loopback(echo.port()));
    EXPECT_FALSE(stream);
    if (!stream) {
      EXPECT_EQ(stream.error(), Hysteria2RuntimeError(Kind::QuicConnectTimedOut));
    }
  });
  // The failed attempt is not counted: the count stays 1 and the client still reports failure.
  EXPECT_EQ((*client)->reconnect_count(), 1u);
  EXPECT_TRUE((*client)->connection_failed());
  (void)port;
}

TEST_F(Interop, UdpRoundTripsWithFragmentation) {
  for (bool obfuscated : {false, true}) {
    SCOPED_TRACE(obfuscated ? "salamander" : "plain");
    auto [args, options] = salamander_setup(obfuscated, "udp-pass");
    GoPeer peer(args);
    ASSERT_TRUE(peer.ready());
    UdpEcho echo;
    auto client = connect_now(io, make_config(peer, options));
    ASSERT_TRUE(client);
    ASSERT_TRUE(peer.set("garbage", "on"));
    run(io, [&]() -> asio::awaitable<void> {
      // 0 checks an empty datagram; 3000 and 20000 exceed the datagram limit checked in
      // UdpLimitsAndUnsupportedServers, so they go out in fragments.
      const std::size_t sizes[] = {0, 1, 1000, 3000, 20000};
      std::uint32_t session_id = 0x01020304;
      for (std::size_t size : sizes) {
        // Each payload is seeded by its own size.
        Bytes payload = random_bytes(size, static_cast<unsigned>(size));
        auto before = (*client)->counters()->snapshot();
        auto sent = co_await (*client)->send_udp_session(session_id, loopback(echo.port()), payload);
        EXPECT_TRUE(sent) << size << ": " << (sent ? "" : std::string(sent.error().text()));
        auto after_send = (*client)->counters()->snapshot();
        // Only payload is counted, so the empty send adds zero.
        EXPECT_EQ(after_send.uplink_bytes - before.uplink_bytes, size);
        auto packet = co_await (*client)->receive_udp();
        EXPECT_TRUE(packet) << size;
        if (!packet) co_return;
        EXPECT_EQ(packet->session_id, session_id);
        EXPECT_EQ(packet->address, "127.0.0.1:" + std::to_string(echo.port()));
        EXPECT_TRUE(packet->payload == payload) << size << " vs " << packet->payload.size();
        auto after = (*client)->counters()->snapshot();
        EXPECT_EQ(after.downlink_bytes - after_send.downlink_bytes, size);
      }
    });
    // The server's udp event for the 20,000-byte datagram reports how many fragments carried it.
    auto big = peer.wait_event([](const nlohmann::json& e) {
      return e.value("event", "") == "udp" && e.value("bytes", 0) == 20000;
    });
    ASSERT_TRUE(big);
    EXPECT_GT((*big)["fragments"].get<int>(), 1);
  }
}

TEST_F(Interop, UdpLimitsAndUnsupportedServers) {
  GoPeer peer({});
  ASSERT_TRUE(peer.ready());
  UdpEcho echo;
  auto client = connect_now(io, make_config(peer));
  ASSERT_TRUE(client);
  run(io, [&]() -> asio::awaitable<void> {
    auto session = co_await (*client)->current_session();
    auto maximum = session->connection().max_datagram_size();
    EXPECT_TRUE(maximum);
    if (!maximum) co_return;
    // quic-go 0.29 accepts DATAGRAM frames of at most 1220 bytes.
    EXPECT_LE(*maximum, 1217u);
    // 255 × 1300 = 331,500 bytes, which at most 1217 bytes per datagram takes at least 273
    // datagrams; send_udp_on refuses it.
    Bytes too_big(255 * 1300);
    auto refused = (*client)->send_udp_on(session, loopback(echo.port()), too_big, 1, 7);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error(), Hysteria2RuntimeError(Hysteria2WireError::TooManyFragments));
    }
    // Packet ids: every send takes one, wrapping after 65535.
    auto first = (*client)->next_packet_id();
    // The first id plus 65,535 more calls covers 65,536 ids, so the next call returns the first
    // again.
    for (int i = 0; i < 65535; ++i) (void)(*client)->next_packet_id();
    EXPECT_EQ((*client)->next_packet_id(), first);
  });

  // Turning the header off makes the next connection one without UDP.
  ASSERT_TRUE(peer.set("udp-header", "none"));
  auto no_udp = connect_now(io, make_config(peer));
  ASSERT_TRUE(no_udp);
  run(io, [&]() -> asio::awaitable<void> {
    Bytes one{1};
    auto sent = co_await (*no_udp)->send_udp_session(1, loopback(echo.port()), one);
    EXPECT_FALSE(sent);
    if (!sent) {
      EXPECT_EQ(sent.error(), Hysteria2RuntimeError(Kind::UdpNotSupported));
    }
    auto received = co_await (*no_udp)->receive_udp();
    EXPECT_FALSE(received);
    if (!received) {
      EXPECT_EQ(received.error(), Hysteria2RuntimeError(Kind::UdpNotSupported));
    }
  });
  // Refused UDP calls leave the connection standing.
  EXPECT_FALSE((*no_udp)->connection_failed());
}

TEST_F(Interop, UdpSurvivesReconnection) {
  GoPeer peer({});
  ASSERT_TRUE(peer.ready());
  UdpEcho echo;
  auto client = connect_now(io, make_config(peer));
  ASSERT_TRUE(client);
  run(io, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::optional<ReassembledUdpPacket> received;
    bool receiver_done = false;
    const Bytes message{4, 5, 6};
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto packet = co_await (*client)->receive_udp();
          if (packet) received = std::move(*packet);
          receiver_done = true;
        },
        asio::detached);
    // Gives the receiver time to be waiting in receive_udp before the drop.
    co_await sleep_for(50ms);
    peer.command("drop");
    // Up to 100 × 20 ms = 2 s for the client to see the drop, or to have reconnected already.
    for (int i = 0; i < 100 && !(*client)->connection_failed() && (*client)->reconnect_count() == 0; ++i) {
      co_await sleep_for(20ms);
    }
    // The send finds the closed connection, reconnects once and goes out on the new session.
    for (int i = 0; i < 50 && !receiver_done; ++i) {
      // Datagrams may be lost around the reconnection, so the message is resent every 50 ms, up to
      // 50 times, until the receiver gets one.
      auto sent = co_await (*client)->send_udp_session(9, loopback(echo.port()), message);
      EXPECT_TRUE(sent);
      co_await sleep_for(50ms);
    }
    EXPECT_TRUE(receiver_done);
    EXPECT_TRUE(received && received->payload == message);
  });
  // Repeated sends still caused one reconnection only, and the receive begun before the drop got
  // its packet.
  EXPECT_EQ((*client)->reconnect_count(), 1u);
}

// The address the server's records name a client's current connection by.
std::string client_address(asio::io_context& io, Hysteria2Client& client) {
  std::string address;
  run(io, [&]() -> asio::awaitable<void> {
    auto endpoint = (co_await client.current_session())->connection().local_endpoint();
    address = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  });
  return address;
}

// Matches one kind of event that the server tied to one client address.
std::function<bool(const nlohmann::json&)> event_of(std::string name, std::string client) {
  return [name, client](const nlohmann::json& e) {
    return e.value("event", "") == name && e.value("client", "") == client;
  };
}

TEST_F(Interop, IdleTimeoutEndsTheSessionAndKeepAliveHoldsIt) {
  // The server would wait an hour, so only the client's own time-out ends a quiet session early.
  GoPeer peer({"-idle-timeout", "1h"});
  ASSERT_TRUE(peer.ready());
  // held asks for an hour without keep-alive, quiet asks for 600 ms without keep-alive, and alive
  // adds a 150 ms keep-alive to quiet.
  QuicTransportSettings lasting;
  lasting.idle_timeout = 1h;
  lasting.keep_alive = std::chrono::nanoseconds::zero();  // off
  QuicTransportSettings quiet_settings = lasting;
  quiet_settings.idle_timeout = 600ms;
  QuicTransportSettings kept = quiet_settings;
  kept.keep_alive = 150ms;
  auto connect_with = [&](const QuicTransportSettings& settings) {
    // The settings apply only to the connect made while they are set; clearing them at once leaves
    // later connections on the defaults.
    set_transport_settings_for_testing(settings);
    auto client = connect_now(io, make_config(peer));
    set_transport_settings_for_testing(std::nullopt);
    return client;
  };
  auto held = connect_with(lasting);
  auto quiet = connect_with(quiet_settings);
  auto alive = connect_with(kept);
  ASSERT_TRUE(held && quiet && alive);

  // What each connection announced, as the server read it: quic-go raises
  // 600 ms to its floor of five seconds, and a setting ignored shows the 30 s default.
  const std::tuple<const char*, Hysteria2Client&, std::int64_t> announced[] = {
      {"held", **held, 3'600'000},
      {"quiet", **quiet, 5'000},
      {"alive", **alive, 5'000},
  };
  for (const auto& [name, client, milliseconds] : announced) {
    // Each client's params event is found by its address, which tells the three connections apart.
    auto params = peer.wait_event(event_of("params", client_address(io, client)));
    ASSERT_TRUE(params) << name;
    EXPECT_EQ((*params)["max_idle_timeout_ms"], milliseconds) << name << ": " << params->dump();
  }
  // Taken while the quiet session is still current, to match the server's close event later.
  auto quiet_address = client_address(io, **quiet);

  run(io, [&]() -> asio::awaitable<void> {
    // The idle time is at least three probe time-outs, which a handshake on a
    // busy machine lengthens: the quiet one is waited for, not timed.
    for (int i = 0; i < 630 && !(*quiet)->connection_failed(); ++i) co_await sleep_for(50ms);
  });
  ASSERT_TRUE((*quiet)->connection_failed());
  // Its own idle time-out ended it: no close from the server, and the session
  // asking for an hour, older and as quiet, still stands.
  run(io, [&]() -> asio::awaitable<void> {
    // The session still current after the failure is the one that timed out.
    auto reason = (co_await (*quiet)->current_session())->close_reason();
    EXPECT_TRUE(reason && reason->kind == QuicCloseReason::Kind::IdleTimeout)
        << (reason ? static_cast<int>(reason->kind) : -1) << " " << (reason ? reason->reason : "");
  });
  EXPECT_FALSE((*held)->connection_failed());
  EXPECT_FALSE((*alive)->connection_failed());
  // The client went silently, as QUIC prescribes: the server ends by its own idle time-out.
  auto closed = peer.wait_event(event_of("closed", quiet_address), 40s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE((*closed)["idle"].get<bool>()) << closed->dump();

  TcpEcho echo;
  run(io, [&]() -> asio::awaitable<void> {
    auto stream = co_await (*quiet)->open_tcp(loopback(echo.port()));
    EXPECT_TRUE(stream);
  });
  // Opening a stream on the failed client reconnected it once, while alive, with its 150 ms
  // keep-alive, never reconnected.
  EXPECT_EQ((*quiet)->reconnect_count(), 1u);
  EXPECT_EQ((*alive)->reconnect_count(), 0u);
  EXPECT_FALSE((*held)->connection_failed());
}

}  // namespace
}  // namespace qc::hysteria2

namespace qc::hysteria2 {
namespace {

TEST_F(Interop, StreamOpeningWaitsForTheServerLimit) {
  // The loop below opens exactly this many raw streams before trying one more.
  constexpr std::size_t kServerLimit = 64;  // the test server's concurrent streams
  GoPeer peer({});
  ASSERT_TRUE(peer.ready());
  TcpEcho echo;
  Options options;
  // The 300 ms connect limit also bounds how long a blocked opening waits, which the check below
  // measures.
  options.connect = 300ms;
  auto client = connect_now(io, make_config(peer, options));
  ASSERT_TRUE(client);
  run(io, [&]() -> asio::awaitable<void> {
    auto session = co_await (*client)->current_session();
    // The server grants its whole limit once it has seen the sign-in's stream
    // end, which may come late on a busy machine: each opening may wait for
    // that grant, so the streams held are the limit itself, not what had
    // arrived by some moment.
    std::vector<std::int64_t> held;
    while (held.size() < kServerLimit) {
      // Each raw opening waits up to 10 s for the server's grant.
      auto id = co_await session->connection().open_stream(deadline_after(10s));
      if (!id) {
        ADD_FAILURE() << "stream " << held.size() + 1 << " of the server's " << kServerLimit << ": "
                      << id.error().message();
        co_return;
      }
      held.push_back(*id);
    }
    auto started = std::chrono::steady_clock::now();
    // With all 64 streams held, this opening gets none and fails through the connect time-out.
    auto blocked = co_await (*client)->open_tcp_on(session, loopback(echo.port()));
    EXPECT_FALSE(blocked);
    if (!blocked) {
      EXPECT_EQ(blocked.error(), Hysteria2RuntimeError(Kind::QuicConnectTimedOut));
    }
    // At least 290 ms: the 300 ms limit less 10 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);
    // Streams given back let the next opening through.
    for (auto id : held) session->connection().release_stream(id);
    auto stream = co_await (*client)->open_tcp_on(session, loopback(echo.port()));
    EXPECT_TRUE(stream);
  });
  // Reaching the stream limit leaves the connection standing.
  EXPECT_FALSE((*client)->connection_failed());
}

}  // namespace
}  // namespace qc::hysteria2
