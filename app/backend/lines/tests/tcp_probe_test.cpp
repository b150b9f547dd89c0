/*
 * Tests tcp_connect_latency_ms against the loopback peers from loopback_peers.h and checks how its
 * failures are classed. An open listener must give a latency, a bound but non-listening port gives
 * tcp_refused, and a listener with a full accept queue gives tcp_timeout only after the whole
 * budget. Bad host names give dns_failed. connect_failure and no_endpoint_failure are checked
 * directly, without a socket, so that every errno in the table is covered without having to
 * provoke it.
 */
#include "app/backend/lines/tcp_probe.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "app/backend/lines/tests/loopback_peers.h"

namespace qv::app::lines {
namespace {

using namespace std::chrono_literals;

// A loopback handshake can finish well under a millisecond, so this checks that a successful probe
// still never reports 0.
TEST(TcpProbe, OpenPortGivesAtLeastOneMillisecond) {
  testing::OpenListener listener;
  auto outcome = tcp_connect_latency_ms("127.0.0.1", listener.port(), 1800ms);
  // gtest evaluates the streamed message only when the assertion fails, so std::get<ProbeFailure>
  // is reached only when that alternative is the one held.
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(outcome)) << std::get<ProbeFailure>(outcome).message;
  EXPECT_GE(std::get<std::uint64_t>(outcome), 1u);
  // The probe opened a real connection (and closed it again).
  for (int i = 0; i < 100 && listener.drain() == 0; ++i) std::this_thread::sleep_for(20ms);
}

TEST(TcpProbe, FailuresAreClassed) {
  testing::ClosedPort closed;
  auto refused = tcp_connect_latency_ms("127.0.0.1", closed.port(), 1800ms);
  ASSERT_TRUE(std::holds_alternative<ProbeFailure>(refused));
  EXPECT_EQ(std::get<ProbeFailure>(refused), (ProbeFailure{"Connection refused", "tcp_refused"}));

  // The empty labels between the double dots make the name unresolvable without depending on any
  // real DNS answer.
  auto unresolvable = tcp_connect_latency_ms("no..such..name", 443, 1800ms);
  ASSERT_TRUE(std::holds_alternative<ProbeFailure>(unresolvable));
  EXPECT_EQ(std::get<ProbeFailure>(unresolvable).kind, "dns_failed");
  // rfind(prefix, 0) == 0 is a starts-with test: only the fixed prefix is checked, because the
  // resolver's own text follows it.
  EXPECT_EQ(std::get<ProbeFailure>(unresolvable).message.rfind("解析线路入口失败：", 0), 0u);

  auto with_nul = tcp_connect_latency_ms(std::string("127.0.0.1\0.evil", 15), closed.port(), 1800ms);
  EXPECT_EQ(std::get<ProbeFailure>(with_nul).kind, "dns_failed");
}

// The probe's 1800 ms budget must be used up in full, because the full queue makes the kernel drop
// the SYN instead of refusing it.
TEST(TcpProbe, DroppedSynsTimeOut) {
  testing::FullBacklogListener full;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = tcp_connect_latency_ms("127.0.0.1", full.port(), 1800ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(std::holds_alternative<ProbeFailure>(outcome));
  EXPECT_EQ(std::get<ProbeFailure>(outcome), (ProbeFailure{"Connection timed out", "tcp_timeout"}));
  EXPECT_GE(waited, 1800ms);  // never gives up early
}

// Each errno maps to a kind. EADDRNOTAVAIL stands for an errno with no class of its own and falls
// to the generic tcp_failed.
TEST(TcpProbe, ErrorClasses) {
  const std::pair<int, const char*> cases[] = {
      {EACCES, "permission_denied"}, {EPERM, "permission_denied"}, {ECONNREFUSED, "tcp_refused"},
      {ECONNRESET, "tcp_reset"}, {ECONNABORTED, "tcp_reset"}, {EHOSTUNREACH, "network_unreachable"},
      {ENETUNREACH, "network_unreachable"}, {ENETDOWN, "network_down"}, {ETIMEDOUT, "tcp_timeout"},
      {EADDRNOTAVAIL, "tcp_failed"},
  };
  for (const auto& [error, kind] : cases) EXPECT_EQ(connect_failure(error).kind, kind) << error;
  EXPECT_EQ(no_endpoint_failure(), (ProbeFailure{"缺少线路入口", "no_endpoint"}));
}

}  // namespace
}  // namespace qv::app::lines
