// Arbitrary IP packets, time steps and application calls into the stack.
// Input: a sequence of records [op][len][bytes]; packets may get their checksums
// repaired so the fuzzer reaches the TCP state machine.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "netstack/checksum.h"
#include "netstack/stack.h"
#include "netstack/wire.h"

using namespace qc::netstack;

namespace {

// More packets than eight connections of 4 KiB rings can owe at one instant.
constexpr size_t kQuietBound = 4096;

void repair_checksums(std::vector<uint8_t>& p) {
  if (p.empty()) return;
  const uint8_t v = p[0] >> 4;
  size_t iph = 0;
  IpAddr src, dst;
  size_t len = 0;
  uint8_t proto = 0;
  if (v == 4 && p.size() >= 20) {
    iph = size_t(p[0] & 0x0f) * 4;
    if (iph < 20 || iph > p.size()) return;
    len = std::min<size_t>(p.size(), size_t((p[2] << 8) | p[3]));
    if (len < iph) return;
    p[10] = p[11] = 0;
    const uint16_t c = checksum_fold(checksum_add(0, p.data(), iph));
    std::memcpy(&p[10], &c, 2);
    src = IpAddr::v4(&p[12]);
    dst = IpAddr::v4(&p[16]);
    proto = p[9];
  } else if (v == 6 && p.size() >= 40) {
    iph = 40;
    len = std::min<size_t>(p.size(), 40 + size_t((p[4] << 8) | p[5]));
    src = IpAddr::v6(&p[8]);
    dst = IpAddr::v6(&p[24]);
    proto = p[6];
  } else {
    return;
  }
  uint8_t* t = p.data() + iph;
  const size_t tl = len - iph;
  size_t at;
  if (proto == kProtoTcp && tl >= 20) at = 16;
  else if ((proto == kProtoIcmp || proto == kProtoIcmpV6) && tl >= 4) at = 2;
  else return;
  t[at] = t[at + 1] = 0;
  uint64_t sum = (proto == kProtoIcmp) ? 0 : pseudo_header_sum(src, dst, proto, uint32_t(tl));
  const uint16_t c = checksum_fold(checksum_add(sum, t, tl));
  std::memcpy(&t[at], &c, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StackConfig cfg;
  cfg.mtu = 1500;
  cfg.max_sockets = 8;
  cfg.accept_incoming = true;
  cfg.tcp.rx_buffer = 4096;
  cfg.tcp.tx_buffer = 4096;
  cfg.seed = 1;
  Stack stack(cfg);
  Instant now{};
  std::vector<uint8_t> out(cfg.mtu);
  std::vector<uint8_t> scratch(8192, 0xab);
  std::vector<SocketHandle> socks;
  size_t i = 0;
  while (i + 3 <= size) {
    const uint8_t op = data[i];
    const size_t len = std::min<size_t>(size_t((data[i + 1] << 8) | data[i + 2]) % 2048, size - i - 3);
    const uint8_t* body = data + i + 3;
    i += 3 + len;
    switch (op % 8) {
      case 0:
      case 1: {
        std::vector<uint8_t> p(body, body + len);
        if (op % 8 == 1) repair_checksums(p);
        stack.input(p, now, out);
        while (auto h = stack.accept()) socks.push_back(*h);
        break;
      }
      case 2:
        now += std::chrono::milliseconds(len * 37);
        break;
      case 3: {
        // With the clock standing still the stack runs out of things to send:
        // no answer stays pending and no timer stays due (else its loop would
        // send without end).
        size_t sent = 0;
        while (stack.poll_transmit(now, out))
          if (++sent > kQuietBound) __builtin_trap();
        if (auto due = stack.next_deadline(); due && *due <= now) __builtin_trap();
        break;
      }
      default: {
        if (socks.empty()) break;
        const SocketHandle h = socks[len % socks.size()];
        TcpConnection* c = stack.get(h);
        if (!c) break;
        switch (op % 8) {
          case 4: c->send({scratch.data(), len * 4}); break;
          case 5: c->recv({scratch.data(), len * 4}); break;
          case 6: (len & 1) ? c->close() : c->abort(); break;
          case 7: stack.remove(h); break;
        }
      }
    }
    (void)stack.next_deadline();
  }
  return 0;
}
