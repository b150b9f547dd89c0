// The UDP relay's own lifetime: a backend task that is aborted ends its flows
// at once, even while the channels it reads and writes are still held.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "contract/direct_connector.h"
#include "tun/udp_backend.h"

namespace qc::tun {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// Runs the loop until `done` (asked once per turn) or `limit`; whether done.
template <class Done>
bool run_until(asio::io_context& io, Done done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    io.restart();
    io.run_for(10ms);
  }
  return false;
}

TEST(UdpRelayLifetime, AbortedBackendEndsItsFlowsWhileItsChannelsAreHeld) {
  asio::io_context io;
  auto connector = contract::DirectConnector::create(1s, nullptr, false);
  ASSERT_TRUE(connector);
  auto outbound = TunOutbound::direct(std::make_shared<const contract::DirectConnector>(std::move(*connector)));
  auto diagnostics = std::make_shared<TunDiagnostics>();
  // The flow's far end: a loopback UDP socket that learns the flow's own socket.
  udp::socket server(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  server.non_blocking(true);
  const auto target = contract::Destination::parse("127.0.0.1", server.local_endpoint().port());
  ASSERT_TRUE(target);

  // An idle time far beyond the test: only the abort can end the flow.
  UdpBackend backend = spawn_udp_backend(io.get_executor(), outbound, {8, 600s, diagnostics});
  const udp::endpoint client(asio::ip::make_address("10.0.0.2"), 40000), sent_to(asio::ip::make_address("10.9.9.9"), 53);
  EXPECT_FALSE(offer_udp(backend.input, TunUdpDatagram{{'h', 'i'}, client, sent_to, *target}, *diagnostics));
  udp::endpoint flow;
  std::uint8_t buffer[64];
  ASSERT_TRUE(run_until(io, [&] {
    boost::system::error_code error;
    return server.receive_from(asio::buffer(buffer), flow, 0, error) == 2;
  }));

  backend.task.reset();  // the backend's task is aborted; its channels are still held here
  EXPECT_TRUE(run_until(io, [&] { return backend.input.is_closed(); }));  // the relay has ended

  // The flow's socket is closed: a datagram to it is refused.
  server.connect(flow);
  EXPECT_TRUE(run_until(
      io,
      [&] {
        boost::system::error_code error;
        server.send(asio::buffer("x", 1), 0, error);
        io.restart();
        io.run_for(20ms);
        server.receive(asio::buffer(buffer), 0, error);
        return error == asio::error::connection_refused;
      },
      1s));
}

}  // namespace
}  // namespace qc::tun
