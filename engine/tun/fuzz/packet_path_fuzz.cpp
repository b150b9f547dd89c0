// The packet path as the data plane drives it: the descriptor loop's checks,
// TCP admission, the packet stack and the TCP stack behind it, and the accept
// loop adopting every connection. Input: packets, each a 2-byte big-endian
// length and its bytes. After every packet has been handled, the admission
// table must hold exactly the connections the stack opened: a slot reserved
// for a packet the stack dropped unreported would leak.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "pktstack/packet_pool.h"
#include "pktstack/stack.h"
#include "tun/admission.h"
#include "tun/fd_runner.h"

namespace asio = boost::asio;
using namespace qc;

namespace {

constexpr std::size_t kMtu = 1500;

void run_until_idle(asio::io_context& io) {
  for (int round = 0; round < 64; ++round) {
    io.restart();
    if (io.poll() == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto admission = tun::TcpAdmission::create(64);
  pktstack::StackBuilder builder;
  builder.enable_tcp = true;
  builder.enable_udp = true;
  builder.enable_icmp = true;
  builder.mtu = kMtu;
  builder.syn_dropped = [admission](const tun::TcpEndpoint& client, const tun::TcpEndpoint& destination) {
    admission->release(client, destination);
  };
  auto parts = std::move(builder).build();
  if (!parts) __builtin_trap();
  std::vector<tun::TcpAdmissionPermit> permits;
  std::set<std::pair<tun::TcpEndpoint, tun::TcpEndpoint>> adopted;  // a key adopted twice holds one slot
  std::vector<pktstack::TcpStream> streams;
  {
    asio::io_context io;  // ends before the objects its coroutines use
    asio::co_spawn(io, std::move(*parts->runner), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (auto stream = co_await parts->tcp->next()) {
            if (auto permit = admission->adopt(stream->client(), stream->destination())) {
              permits.push_back(std::move(*permit));
              adopted.emplace(stream->client(), stream->destination());
            }
            streams.push_back(std::move(*stream));
          }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (co_await parts->stack.next()) {
          }
        },
        asio::detached);
    std::span<const uint8_t> rest(data, size);
    while (rest.size() >= 2) {
      const std::size_t length = std::size_t(rest[0]) << 8 | rest[1];
      rest = rest.subspan(2);
      const auto packet = rest.first(std::min(length, rest.size()));
      rest = rest.subspan(packet.size());
      if (!tun::is_valid_tunnel_packet(packet, kMtu)) continue;
      auto reservation = admission->reserve_syn(packet);
      if (reservation.full) continue;
      if (!parts->stack.send(pktstack::make_packet(packet))) continue;
      reservation.pending.disarm();
      bool handed = false;
      asio::co_spawn(io, parts->stack.ready(), [&](std::exception_ptr, auto) { handed = true; });
      run_until_idle(io);
      if (!handed) __builtin_trap();
      if (admission->size() != adopted.size()) __builtin_trap();
    }
    parts->stack.close();
    run_until_idle(io);
  }
  return 0;
}
