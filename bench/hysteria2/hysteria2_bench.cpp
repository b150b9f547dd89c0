// Prints MB/s of one proxied TCP stream (client -> Go server -> loopback sink)
// and UDP round trips per second, for this client and for quic-go as the
// client against the same server, with and without Salamander.
//   hysteria2_bench [megabytes] [udp-seconds]
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "go_peer.h"
#include "hysteria2/client.h"

namespace asio = boost::asio;
using namespace qc::hysteria2;
using namespace std::chrono_literals;

namespace {

// Reads each connection to its end, then closes it.
class TcpSink {
 public:
  // The constructor binds the acceptor to loopback port 0, so the OS picks a free port. The thread
  // serves one connection at a time, reading 64 KiB blocks until end of stream or error. The
  // socket then leaves scope and closes before the next accept.
  TcpSink() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        // The destructor's poke connection is what wakes this blocking accept. Seeing `stop_` set,
        // the thread returns instead of draining the poke.
        if (ec || stop_) return;
        std::vector<char> buffer(1 << 16);
        while (socket.read_some(asio::buffer(buffer), ec) > 0 && !ec) {
        }
      }
    });
  }
  // `stop_` must be set before the poke connects, or the woken thread would drain the poke and
  // block in accept again, leaving `join` hanging. If a proxied connection is still open, `join`
  // also waits for it to end.
  ~TcpSink() {
    stop_ = true;
    asio::ip::tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

struct Figures {
  double mb_per_s = 0;
  double datagrams_per_s = 0;
};

// Runs one coroutine on a private io_context and fills whichever figures it reached. On any
// failure, the rest stay zero.
Figures measure_client(const testing::GoPeer& peer, std::optional<std::string> obfs, std::uint16_t sink,
                       std::uint16_t echo, std::size_t bytes, double udp_seconds) {
  asio::io_context io;
  Figures figures;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        qc::core::Hysteria2Config fields;
        fields.server_name = "hy2.test";
        fields.authentication = qc::core::SecretString(std::string_view("secret"));
        fields.pin_sha256 = peer.pin();
        if (obfs) fields.obfuscation_password = qc::core::SecretString(*obfs);
        Hysteria2RuntimeOptions options{peer.endpoint(), 0, qc::contract::TimeoutPolicy::create(5s, 5s, 30s).value(),
                                        nullptr, false};
        auto client = co_await Hysteria2Client::connect(
            Hysteria2ClientConfig::from_endpoint(std::move(fields), std::move(options)).value());
        if (!client) {
          std::cerr << "connect failed: " << client.error() << "\n";
          co_return;
        }
        auto target = qc::contract::Destination::parse("127.0.0.1", sink).value();
        // The clock starts before `open_tcp`, so the TCP figure includes opening the stream as
        // well as the transfer. For example, 67,108,864 bytes in 2.0 s gives 33.55 MB/s, using
        // decimal megabytes.
        auto start = std::chrono::steady_clock::now();
        auto stream = co_await (*client)->open_tcp(target);
        if (!stream) {
          std::cerr << "open failed: " << stream.error() << "\n";
          co_return;
        }
        std::vector<std::uint8_t> chunk(1 << 16, 0x5A);
        // `main` passes whole mebibytes, a multiple of the 64 KiB chunk, so the loop sends exactly
        // `bytes`.
        for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
          if (!co_await stream->async_write_all(chunk)) co_return;
        }
        (void)stream->shutdown_write();
        std::uint8_t buffer[4096];
        for (;;) {
          auto n = co_await stream->async_read_some(buffer);
          if (!n || *n == 0) break;
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        figures.mb_per_s = static_cast<double>(bytes) / 1e6 / seconds;

        auto udp_target = qc::contract::Destination::parse("127.0.0.1", echo).value();
        std::vector<std::uint8_t> payload(1000, 1);
        auto udp_start = std::chrono::steady_clock::now();
        auto udp_deadline = udp_start + std::chrono::duration<double>(udp_seconds);
        std::size_t count = 0;
        // Only one datagram is in flight at a time, so each count is a full round trip through the
        // echo server. For example, 5,000 round trips in 2.0 s gives 2,500 per second.
        while (std::chrono::steady_clock::now() < udp_deadline) {
          if (!co_await (*client)->send_udp_session(1, udp_target, payload)) break;
          if (!co_await (*client)->receive_udp()) break;
          ++count;
        }
        figures.datagrams_per_s =
            count / std::chrono::duration<double>(std::chrono::steady_clock::now() - udp_start).count();
        done = true;
      },
      asio::detached);
  // Handlers run in 50 ms slices until the coroutine sets `done` or 120 s pass. The failure paths
  // `co_return` without setting `done`, so they end only at the limit.
  auto limit = std::chrono::steady_clock::now() + 120s;
  while (!done && std::chrono::steady_clock::now() < limit) io.run_one_for(50ms);
  // Runs any handlers left ready once the wait ends.
  io.poll();
  return figures;
}

// Runs the Go server binary in its bench-client mode against the same peer, sink and echo, reading
// its stdout line by line. Lines that are not JSON are skipped, and an event that never appears
// leaves its figure at zero.
Figures measure_quic_go(const testing::GoPeer& peer, std::optional<std::string> obfs, std::uint16_t sink,
                        std::uint16_t echo, std::size_t bytes, double udp_seconds) {
  std::string command = testing::server_binary() + " -bench-client 127.0.0.1:" + std::to_string(peer.port()) +
                        " -bench-target 127.0.0.1:" + std::to_string(sink) + " -bench-udp-target 127.0.0.1:" +
                        std::to_string(echo) + " -bench-bytes " + std::to_string(bytes) +
                        " -bench-udp-seconds " + std::to_string(udp_seconds) + (obfs ? " -obfs " + *obfs : "");
  Figures figures;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return figures;
  char line[4096];
  // A line longer than the buffer arrives in pieces that fail to parse and are skipped.
  while (fgets(line, sizeof line, pipe)) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded()) continue;
    if (event.value("event", "") == "bench-tcp") figures.mb_per_s = event.value("mb_per_s", 0.0);
    if (event.value("event", "") == "bench-udp") figures.datagrams_per_s = event.value("per_second", 0.0);
  }
  pclose(pipe);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument parses as 0, giving a zero-byte transfer. The default of 64 becomes 64
  // << 20 = 67,108,864 bytes.
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  double udp_seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 2.0;
  std::size_t bytes = megabytes << 20;
  std::printf("%-28s %12s %16s\n", "client", "TCP MB/s", "UDP round trips/s");
  // Each mode gets a fresh server, sink and echo, shared by both clients. This client runs first
  // and the Go client second, never at once.
  for (bool salamander : {false, true}) {
    std::optional<std::string> obfs;
    std::vector<std::string> args;
    if (salamander) {
      obfs = "bench-pass";
      args = {"-obfs", *obfs};
    }
    testing::GoPeer peer(args);
    if (!peer.ready()) {
      std::fprintf(stderr, "Go test server did not start\n");
      return 1;
    }
    TcpSink sink;
    testing::UdpEcho echo;
    auto ours = measure_client(peer, obfs, sink.port(), echo.port(), bytes, udp_seconds);
    auto baseline = measure_quic_go(peer, obfs, sink.port(), echo.port(), bytes, udp_seconds);
    const char* suffix = salamander ? " + Salamander" : "";
    std::printf("%-28s %12.1f %16.0f\n", (std::string("quorcore") + suffix).c_str(), ours.mb_per_s,
                ours.datagrams_per_s);
    std::printf("%-28s %12.1f %16.0f\n", (std::string("quic-go (baseline)") + suffix).c_str(), baseline.mb_per_s,
                baseline.datagrams_per_s);
  }
  return 0;
}
