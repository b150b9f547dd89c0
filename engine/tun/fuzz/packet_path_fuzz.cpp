// The packet path as the data plane drives it: the descriptor loop's checks,
// TCP admission, the packet stack and the TCP stack behind it, and the accept
// loop adopting every connection. Input: packets, each a 2-byte big-endian
// length and its bytes; with the length's top bit set the packet's IPv4 header
// and TCP checksums are filled in first, so that SYNs and segments reach the
// connections and not only the checks. After every packet has been handled, the admission
// table must hold exactly the connections the stack opened: a slot reserved
// for a packet the stack dropped unreported would leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "netstack/checksum.h"
#include "netstack/wire.h"
#include "pktstack/packet_pool.h"
#include "pktstack/stack.h"
#include "tun/admission.h"
#include "tun/fd_runner.h"

namespace asio = boost::asio;
using namespace qc;

namespace {

constexpr std::size_t kMtu = 1500;

// Fills in the checksums a real client computes (TCP right after the IP header).
void seal(std::vector<uint8_t>& p) {
  if (p.empty()) return;
  const bool v4 = p[0] >> 4 == 4;
  const std::size_t ip_header = v4 ? std::size_t(p[0] & 0x0f) * 4 : 40;
  if (p.size() < ip_header || ip_header < 20) return;
  if (v4) {
    p[10] = p[11] = 0;
    const uint16_t c = netstack::checksum_fold(netstack::checksum_add(0, p.data(), ip_header));
    std::memcpy(&p[10], &c, 2);
  }
  if (p[v4 ? 9 : 6] != netstack::kProtoTcp || p.size() < ip_header + 20) return;
  const auto src = v4 ? netstack::IpAddr::v4(&p[12]) : netstack::IpAddr::v6(&p[8]);
  const auto dst = v4 ? netstack::IpAddr::v4(&p[16]) : netstack::IpAddr::v6(&p[24]);
  const std::size_t length = p.size() - ip_header;
  p[ip_header + 16] = p[ip_header + 17] = 0;
  const uint16_t c = netstack::checksum_fold(
      netstack::checksum_add(netstack::pseudo_header_sum(src, dst, netstack::kProtoTcp, uint32_t(length)),
                             &p[ip_header], length));
  std::memcpy(&p[ip_header + 16], &c, 2);
}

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
      const bool sealed = rest[0] & 0x80;
      const std::size_t length = std::size_t(rest[0] & 0x7f) << 8 | rest[1];
      rest = rest.subspan(2);
      std::vector<uint8_t> bytes(rest.begin(), rest.begin() + long(std::min(length, rest.size())));
      rest = rest.subspan(bytes.size());
      if (sealed) seal(bytes);
      const std::span<const uint8_t> packet(bytes);
      if (!tun::is_valid_tunnel_packet(packet, kMtu)) continue;
      auto reservation = admission->reserve_syn(packet, tun::TcpAdmission::Clock::now());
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
