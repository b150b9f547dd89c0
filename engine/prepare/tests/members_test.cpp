// Pool members: joining, closing, snapshots, the monitor slot, and tasks
// aborted from outside.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "prepare/abortable_task.h"
#include "prepare/candidate_preparation.h"
#include "prepare/pool_members.h"
#include "prepare/tests/support.h"

namespace qc::prepare {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A VLESS outbound that is never dialled.
tun::TunOutbound idle_outbound(asio::io_context& io) {
  const std::string uri =
      "vless://6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab@127.0.0.1:9?security=reality&flow=xtls-rprx-vision"
      "&sni=reality.test&pbk=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ_-01234&fp=chrome";
  auto endpoint = core::parse_endpoint(uri);
  auto prepared = run_on_loop(io, prepare_endpoint(*endpoint, {asio::ip::make_address("127.0.0.1"), 9}, nullptr,
                                                   context_with()));
  // value() throws when preparation fails, so a broken helper shows up as a test error and not as
  // a wrong result.
  return prepared.value().outbound;
}

// identity("first", "DE") gives {"first", "egress-first", "DE"}, which is what the metas check
// expects.
runtime::CandidateIdentity identity(std::string id, std::optional<std::string> country = std::nullopt) {
  return {id, "egress-" + id, std::move(country)};
}

// The pool gets `outbounds` candidates, but the members start with a single identity, so the pool
// can hold more candidates than there are members.
std::shared_ptr<PoolMembers> members_of(asio::io_context& io, std::size_t outbounds) {
  std::vector<tun::TunOutbound> list;
  for (std::size_t i = 0; i < outbounds; ++i) list.push_back(idle_outbound(io));
  auto pool = tun::TunOutbound::pool_with_handle(std::move(list)).value();
  return PoolMembers::create(pool.second, identity("first", "DE"));
}

TEST(PoolMembers, JoinSnapshotAndClose) {
  asio::io_context io;
  auto members = members_of(io, 1);
  EXPECT_TRUE(PoolMembers::join(members, idle_outbound(io), identity("second")));
  // The pool refuses a direct outbound, so join returns false and neither the pool nor the members
  // grow.
  EXPECT_FALSE(PoolMembers::join(members, tun::TunOutbound::direct(nullptr), identity("refused")));
  auto snapshot = members->snapshot();
  ASSERT_TRUE(snapshot.active);
  EXPECT_EQ(snapshot.active->candidate_id, "first");
  ASSERT_EQ(snapshot.members.size(), 2u);
  EXPECT_EQ(snapshot.members[1], identity("second"));
  EXPECT_EQ(members->pool()->len(), 2u);
  const auto metas = members->metas();
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas[0].egress_id, "egress-first");
  EXPECT_EQ(metas[0].exit_country_code, "DE");

  members->close();
  EXPECT_FALSE(members->is_open());
  // Once closed, even an acceptable outbound is refused, and both counts stay at 2.
  EXPECT_FALSE(PoolMembers::join(members, idle_outbound(io), identity("late")));
  EXPECT_EQ(members->snapshot().members.size(), 2u);
  EXPECT_EQ(members->pool()->len(), 2u);
}

TEST(PoolMembers, ActiveIndexBeyondMembersReportsNoActive) {
  asio::io_context io;
  auto members = members_of(io, 2);  // two pool candidates, one member
  // This makes pool index 1 active, which has no member identity, so the snapshot reports no
  // active member rather than indexing past the list.
  ASSERT_TRUE(members->pool()->switch_active(members->pool()->network(), 0, 1));
  auto snapshot = members->snapshot();
  EXPECT_FALSE(snapshot.active);
  EXPECT_EQ(snapshot.members.size(), 1u);
}

// A 50 ms tick lets a started monitor run within the run_for windows below. Two specs that differ
// only in scope compare unequal, and that inequality decides between keeping and replacing the
// monitor.
reselect::WatchSpec spec(runtime::ReselectScope scope, std::uint64_t tick_ms = 50) {
  reselect::WatchSpec s;
  s.verification = runtime::VerificationConfig{"127.0.0.1", 9, "/cdn-cgi/trace"};
  s.parameters.tick_ms = tick_ms;
  s.scope = scope;
  return s;
}

TEST(PoolMembers, WatchKeepsAnEqualSpecAndReplacesAnother) {
  asio::io_context io;
  auto members = members_of(io, 1);
  // No spec and no monitor: the status reads "no monitor".
  members->pool()->update_reselect_status([](tun::ReselectStatus& s) { s.scope = 0; });
  PoolMembers::watch(members, std::nullopt, io.get_executor());
  // watch applies its work on the loop, so while io has not run the status keeps the 0.
  EXPECT_EQ(members->reselect_reading().scope, 0);  // nothing ran: no monitor, no spec

  PoolMembers::watch(members, spec(runtime::ReselectScope::egress), io.get_executor());
  run_for(io, 200ms);
  EXPECT_EQ(members->reselect_reading().scope, 1);
  EXPECT_EQ(members->monitors_started(), 1u);

  // An equal spec keeps the running monitor, so the count stays 1.
  PoolMembers::watch(members, spec(runtime::ReselectScope::egress), io.get_executor());
  run_for(io, 100ms);
  EXPECT_EQ(members->monitors_started(), 1u);

  // A spec with a different scope replaces the monitor, which raises the count to 2.
  PoolMembers::watch(members, spec(runtime::ReselectScope::country), io.get_executor());
  run_for(io, 200ms);
  EXPECT_EQ(members->monitors_started(), 2u);
  EXPECT_EQ(members->reselect_reading().scope, 2);
  EXPECT_EQ(members->watched_spec(), spec(runtime::ReselectScope::country));

  // No spec stops the monitor. After the loop runs, the scope reads 4 and the watched spec is
  // cleared.
  PoolMembers::watch(members, std::nullopt, io.get_executor());
  run_for(io, 200ms);
  EXPECT_EQ(members->reselect_reading().scope, 4);
  EXPECT_FALSE(members->watched_spec());
}

TEST(PoolMembers, ClosedMembersStartNoMonitor) {
  asio::io_context io;
  auto members = members_of(io, 1);
  members->close();
  // Closed members start no monitor even with a spec, and the scope reads 4.
  PoolMembers::watch(members, spec(runtime::ReselectScope::any), io.get_executor());
  run_for(io, 100ms);
  EXPECT_EQ(members->monitors_started(), 0u);
  EXPECT_EQ(members->reselect_reading().scope, 4);
}

TEST(ReselectWatchSpec, NothingWhenDisabledOffOrUnverified) {
  runtime::ReselectSettings settings;
  settings.enabled = true;
  settings.main_scope = runtime::ReselectScope::egress;
  settings.extra_scope = runtime::ReselectScope::off;
  const runtime::VerificationConfig verification{"trace.test", 80, "/cdn-cgi/trace"};
  // With main_scope egress and extra_scope off, true yields a spec and false yields none. A
  // missing verification or a disabled setting also yields none.
  EXPECT_TRUE(reselect_watch_spec(settings, true, verification));
  EXPECT_FALSE(reselect_watch_spec(settings, false, verification));
  EXPECT_FALSE(reselect_watch_spec(settings, true, std::nullopt));
  settings.enabled = false;
  EXPECT_FALSE(reselect_watch_spec(settings, true, verification));
}

TEST(AbortHandle, AbortsAWaitingTaskAndIgnoresAnEndedOne) {
  asio::io_context io;
  auto ended = std::make_shared<int>(0);
  // Three tasks: one waiting on a one-hour timer, one that ends at once, and one aborted before it
  // first runs.
  auto waiting = AbortHandle::spawn(io.get_executor(), [](std::shared_ptr<int> ended) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    *ended = 1;
  }(ended));
  auto quick = AbortHandle::spawn(io.get_executor(), []() -> asio::awaitable<void> { co_return; }());
  // Aborted before it first ran.
  auto early = AbortHandle::spawn(io.get_executor(), [](std::shared_ptr<int> ended) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    *ended = 2;
  }(ended));
  early.abort();
  run_for(io, 50ms);
  EXPECT_TRUE(quick.finished());
  EXPECT_TRUE(early.finished());
  EXPECT_FALSE(waiting.finished());
  // The abort is requested from another thread, and the task is seen as finished only after the
  // loop runs again.
  std::thread([&] { waiting.abort(); }).join();
  // Aborting a task that has already ended is accepted and has no effect.
  quick.abort();
  run_for(io, 50ms);
  EXPECT_TRUE(waiting.finished());
  // Neither timer task reached its assignment, so the counter is still 0.
  EXPECT_EQ(*ended, 0);
}

TEST(AbortHandle, OutlivesItsLoop) {
  std::optional<AbortHandle> handle;
  std::shared_ptr<PoolMembers> members;
  {
    asio::io_context io;
    handle = AbortHandle::spawn(io.get_executor(), []() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
    }());
    // The members' monitor is also left suspended in the loop that is about to be destroyed.
    members = members_of(io, 1);
    PoolMembers::watch(members, spec(runtime::ReselectScope::egress), io.get_executor());
    run_for(io, 50ms);
    EXPECT_FALSE(handle->finished());
  }
  // The loop is gone with the tasks suspended in it: nothing is posted to it.
  EXPECT_TRUE(handle->finished());
  // Aborting after the loop is gone, and releasing the members, must not touch the destroyed loop.
  handle->abort();
  members.reset();
}

}  // namespace
}  // namespace qc::prepare
