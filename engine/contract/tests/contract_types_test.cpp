/*
 * Table-driven tests of the contract value types: error message texts, TimeoutPolicy bounds and
 * formatting, CancellationToken sharing across copies and threads, saturating and concurrent
 * ConnectionCounters, PlatformSocket's hidden descriptor, and peer-close classification of Boost
 * and std error codes.
 */
#include "contract/cancellation_token.h"
#include "contract/connection_counters.h"
#include "contract/errors.h"
#include "contract/peer_close.h"
#include "contract/socket_protector.h"
#include "contract/timeout_policy.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <thread>
#include <vector>

namespace qc::contract {
namespace {

using namespace std::chrono_literals;

TEST(ContractErrors, Messages) {
  EXPECT_EQ(message(NetworkContractError::InvalidHost), "target host is invalid");
  EXPECT_EQ(message(NetworkContractError::InvalidPort), "target port is invalid");
  EXPECT_EQ(message(RuntimeContractError::TimeoutOutOfRange), "configured timeout is outside the safe range");
  EXPECT_EQ(message(RuntimeContractError::Cancelled), "operation was cancelled");
  EXPECT_EQ(message(RuntimeContractError::ProtectionRejected), "platform rejected socket protection");
  EXPECT_EQ(message(DirectError::InvalidConfiguration), "direct socket configuration is invalid");
  EXPECT_EQ(message(DirectError::SocketCreation), "direct socket could not be created");
  EXPECT_EQ(message(DirectError::ProtectionFailed), "direct socket protection failed");
  EXPECT_EQ(message(DirectError::ConnectTimedOut), "direct socket connection timed out");
  EXPECT_EQ(message(DirectError::ConnectFailed), "direct socket connection failed");
}

// The cases pin each duration to above zero and at most 86400s: 86400s and 1ns pass, while 86400s
// + 1ns, 86401s, zero and negative values fail in any position.
TEST(TimeoutPolicy, Limits) {
  struct Case {
    Duration connect, handshake, idle;
    bool ok;
  };
  const Case cases[] = {
      {5s, 10s, 300s, true},
      {86400s, 86400s, 86400s, true},
      {1ns, 1ns, 1ns, true},
      {86400s + 1ns, 10s, 10s, false},
      {10s, 86400s + 1ns, 10s, false},
      {10s, 10s, 86401s, false},
      {0s, 10s, 10s, false},
      {10s, 0s, 10s, false},
      {10s, 10s, 0s, false},
      {-1s, 10s, 10s, false},
  };
  for (const auto& c : cases) {
    auto policy = TimeoutPolicy::create(c.connect, c.handshake, c.idle);
    EXPECT_EQ(policy.has_value(), c.ok) << c.connect.count() << " " << c.handshake.count() << " " << c.idle.count();
    if (policy) {
      EXPECT_EQ(policy->connect(), c.connect);
      EXPECT_EQ(policy->handshake(), c.handshake);
      EXPECT_EQ(policy->idle(), c.idle);
    } else {
      EXPECT_EQ(policy.error(), RuntimeContractError::TimeoutOutOfRange);
    }
  }
  // The debug form prints 1500ms as 1.5s while 250ms stays in milliseconds.
  EXPECT_EQ(TimeoutPolicy::create(5s, 1500ms, 250ms)->debug_string(),
            "TimeoutPolicy { connect: 5s, handshake: 1.5s, idle: 250ms }");
}

TEST(CancellationToken, SharedFlagVisibleAcrossThreads) {
  CancellationToken token;
  // The copy shares the flag with the original, so cancelling through token is seen through copy.
  CancellationToken copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  EXPECT_TRUE(copy.check().has_value());
  int published = 0;
  std::thread canceller([&] {
    published = 42;
    token.cancel();
  });
  while (!copy.is_cancelled()) std::this_thread::yield();
  EXPECT_EQ(published, 42);  // release/acquire makes the write visible
  canceller.join();
  // Cancelling an already cancelled token keeps it cancelled.
  token.cancel();
  EXPECT_EQ(copy.check().error(), RuntimeContractError::Cancelled);
  // A fresh default token starts uncancelled, apart from the cancelled one.
  EXPECT_FALSE(CancellationToken().is_cancelled());
}

TEST(ConnectionCounters, SaturateAndCountExactlyAcrossThreads) {
  auto counters = ConnectionCounters::make();
  // Adds saturate: UINT64_MAX plus 1 stays UINT64_MAX instead of wrapping to 0, and overhead of
  // UINT64_MAX - 1 plus 5 stops at UINT64_MAX too.
  counters->record_uplink(UINT64_MAX);
  counters->record_uplink(1);
  counters->record_protocol_overhead(UINT64_MAX - 1);
  counters->record_protocol_overhead(5);
  EXPECT_EQ(counters->snapshot(), (ConnectionCounterSnapshot{UINT64_MAX, 0, UINT64_MAX}));

  auto shared = ConnectionCounters::make();
  std::vector<std::thread> threads;
  // Four threads each add 3 ten thousand times; the exact total 4 × 10000 × 3 = 120000 shows no
  // update is lost.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < 10000; ++i) shared->record_downlink(3);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared->snapshot().downlink_bytes, 120000u);
  EXPECT_EQ(shared->snapshot().debug_string(),
            "ConnectionCounterSnapshot { uplink_bytes: 0, downlink_bytes: 120000, protocol_overhead_bytes: 0 }");
}

TEST(PlatformSocket, DebugFormHidesTheDescriptor) {
  // A negative value survives the widening to int64 and back, while the debug form never shows it.
  auto socket = PlatformSocket::from_fd(-7);
  EXPECT_EQ(socket.raw, -7);
  EXPECT_EQ(socket.fd(), -7);
  EXPECT_EQ(socket.debug_string(), "PlatformSocket([OPAQUE])");
}

TEST(PeerClose, Classification) {
  namespace error = boost::asio::error;
  struct Case {
    boost::system::error_code code;
    bool peer_close;
  };
  const Case cases[] = {
      {error::connection_reset, true},
      {error::connection_aborted, true},
      {error::not_connected, true},
      {error::broken_pipe, true},
      {error::eof, true},
      {boost::system::error_code(EPIPE, boost::system::generic_category()), true},
      {error::timed_out, false},
      {error::connection_refused, false},
      {error::operation_aborted, false},
      {error::would_block, false},
      {boost::system::error_code(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_tcp_peer_close(c.code), c.peer_close) << c.code.message();
  }
  EXPECT_TRUE(is_local_tcp_peer_close(std::make_error_code(std::errc::connection_reset)));
  EXPECT_TRUE(is_local_tcp_peer_close(std::error_code(ENOTCONN, std::system_category())));
  EXPECT_FALSE(is_local_tcp_peer_close(std::make_error_code(std::errc::timed_out)));
  // A Boost eof wrapped in a std::error_code still counts as a close, through the std overload's
  // fallback to the Boost one.
  EXPECT_TRUE(is_local_tcp_peer_close(std::error_code(boost::system::error_code(error::eof))));
}

}  // namespace
}  // namespace qc::contract
