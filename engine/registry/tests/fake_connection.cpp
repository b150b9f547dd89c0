/*
 * Implements a scripted runtime preparation for the engine. The start configuration's candidate id
 * picks an outcome: a failure code, a hang, a throw, socket protection, fake pools or a policy
 * router. Each successful run stores what it built in a mutex-guarded process-wide world that
 * tests read back through last_world. The data plane it returns only adopts socket descriptors,
 * using an asio stream descriptor on the preparation's executor, and races a stop watch against a
 * read loop. install_fake_preparation must run before any start, so that the engine calls
 * fake_prepare and the router script knows its pack path.
 */
#include "fake_connection.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "registry/lifecycle.h"
#include "rulepack/package_loading.h"

namespace qc::registry::testing {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using runtime::StartError;

// Guards world, which fake_prepare writes from the engine's coroutine and last_world reads from
// the test thread.
std::mutex world_lock;
FakeWorld world;
// Set by install_fake_preparation; only the "router" script reads it.
std::string pack_path;

// Completes with true once the stop flag is set. The current value is checked before each wait, so
// a stop sent before this coroutine starts is not missed.
asio::awaitable<bool> wait_for_stop(kit::WatchReceiver<bool> stop) {
  for (;;) {
    if (stop.borrow()) co_return true;
    auto [error] = co_await stop.async_changed(asio::as_tuple(asio::use_awaitable));
    if (error) co_return true;  // the sender is gone: stopping as well
  }
}

// Always completes with false. It ends on a read error, or when a single read returns exactly the
// four bytes "fail"; any other datagram is dropped and the loop reads again.
asio::awaitable<bool> read_until_fail(std::shared_ptr<asio::posix::stream_descriptor> descriptor) {
  char buffer[2048];
  for (;;) {
    auto [error, n] = co_await descriptor->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error || std::string_view(buffer, n) == "fail") co_return false;
  }
}

class FakeDataPlane final : public DataPlane {
 public:
  explicit FakeDataPlane(const FakeWorld& world) : diagnostics_(world.diagnostics), network_reset_(world.network_reset) {}
  std::shared_ptr<tun::TunDiagnostics> diagnostics() const override { return diagnostics_; }
  std::shared_ptr<tun::TunNetworkReset> network_reset() const override { return network_reset_; }

  // Rvalue-qualified, so the engine consumes the plane to start it. An empty optional reports that
  // the descriptor could not be set up; by then the descriptor is already closed.
  asio::awaitable<std::optional<DescriptorTask>> run_on_descriptor(int fd, kit::WatchReceiver<bool> stop) && override {
    co_return run(fd, std::move(stop));
  }

  // Assigned by fake_prepare right after construction. It must be set before run, because the
  // stream descriptor is made on this executor.
  asio::any_io_executor executor_;

 private:
  static DescriptorTask run_loop(std::shared_ptr<asio::posix::stream_descriptor> descriptor,
                                 kit::WatchReceiver<bool> stop) {
    // Both coroutines run at once; the first to finish cancels the other, and the variant's index
    // tells which one finished.
    auto outcome = co_await (wait_for_stop(std::move(stop)) || read_until_fail(descriptor));
    // True for a requested stop, false when the read loop ended first; the lifecycle test sees the
    // latter as the failed phase.
    co_return outcome.index() == 0;
  }

  std::optional<DescriptorTask> run(int fd, kit::WatchReceiver<bool> stop) {
    auto descriptor = std::make_shared<asio::posix::stream_descriptor>(executor_);
    boost::system::error_code error;
    struct stat info {};
    // Non-sockets are refused with not_socket before assign; assign itself can still fail.
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) error = asio::error::not_socket;
    if (!error) descriptor->assign(fd, error);
    // On either failure this code closes the descriptor itself, because the call handed over
    // ownership.
    if (error) {
      ::close(fd);
      return std::nullopt;
    }
    return run_loop(std::move(descriptor), std::move(stop));
  }

  std::shared_ptr<tun::TunDiagnostics> diagnostics_;
  std::shared_ptr<tun::TunNetworkReset> network_reset_;
};

std::shared_ptr<FakeMembers> make_members(std::vector<std::string> ids) {
  auto members = std::make_shared<FakeMembers>();
  // Each id becomes a member whose egress id is the id plus "-egress", with exit country DE. Since
  // active stays 0, the first id is the active member.
  for (auto& id : ids) members->members.push_back({id, id + "-egress", std::string("DE")});
  return members;
}

// Kept out of the coroutine: clang 14 mishandles some temporaries in frames.
bool protect_one_socket(const contract::SharedSocketProtector& protector) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A null protector counts as a refusal. The socket is closed whatever the outcome.
  bool ok = protector && protector->protect(contract::PlatformSocket::from_fd(fd)).has_value();
  ::close(fd);
  return ok;
}

asio::awaitable<Expected<PreparedRuntime, StartError>> fake_prepare(
    runtime::StartConfig config, PreparationDeadline, contract::SharedSocketProtector protector, kit::LoopHandle) {
  // An unset candidate id runs the "ready" script.
  const std::string script = config.candidate_id.value_or("ready");
  auto executor = co_await asio::this_coro::executor;
  // rfind at position 0 tests for the prefix. For example, "fail:5" casts 5 to StartError; stoi
  // throws if the rest is not a number.
  if (script.rfind("fail:", 0) == 0) {
    co_return unexpected(static_cast<StartError>(std::stoi(script.substr(5))));
  }
  if (script == "hang") {
    // The hour-long timer only ends when the engine's deadline or cancellation drops this
    // coroutine.
    asio::steady_timer timer(executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (script == "protect" && !protect_one_socket(protector)) co_return unexpected(StartError::connection_failed);
  if (script == "throw") throw std::runtime_error("fault inside the preparation");

  FakeWorld made;
  made.diagnostics = std::make_shared<tun::TunDiagnostics>();
  made.network_reset = std::make_shared<tun::TunNetworkReset>();
  runtime::RuntimeIdentity identity;
  if (script == "pools") {
    made.main_members = make_members({"m1", "m2"});
    made.extra_members = make_members({"x1"});
    // The boolean marks main as the default pool. Because main_members is also the identity's
    // members, one object is reachable twice.
    identity.pools = {{"main", made.main_members, true}, {"video", made.extra_members, false}};
    identity.members = made.main_members;
    identity.main_exit_country_code = "DE";
  } else {
    // Every other script gets the single candidate "direct" and no pools.
    identity.candidate = runtime::CandidateIdentity{"direct", "direct", std::nullopt};
  }
  if (script == "router") {
    auto loaded = rulepack::load_rule_package(pack_path);
    // Both a pack that fails to load and a router that cannot be built are reported as
    // invalid_configuration.
    if (!loaded) co_return unexpected(StartError::invalid_configuration);
    auto router = policy::PolicyRouter::create(loaded->pack, 0, "main", {}, {"probe.example"});
    if (!router) co_return unexpected(StartError::invalid_configuration);
    identity.policy_router = *router;
  }
  made.identity = std::make_shared<runtime::IdentitySlot>(std::move(identity));

  auto plane = std::make_unique<FakeDataPlane>(made);
  plane->executor_ = executor;
  {
    std::lock_guard guard(world_lock);
    // Published before the coroutine returns, so last_world shows this run's objects once start
    // has returned.
    world = made;
  }
  PreparedRuntime prepared;
  prepared.data_plane = std::move(plane);
  prepared.identity = made.identity;
  co_return prepared;
}

}  // namespace

runtime::MembersSnapshot FakeMembers::snapshot() const {
  std::lock_guard guard(lock);
  runtime::MembersSnapshot snapshot;
  snapshot.members = members;
  // An out-of-range active index leaves snapshot.active unset instead of reading past the end.
  if (active < members.size()) snapshot.active = members[active];
  return snapshot;
}

runtime::ReselectReading FakeMembers::reselect_reading() const {
  std::lock_guard guard(lock);
  return reading;
}

void FakeMembers::network_changed() {
  network_changes.fetch_add(1);
  // exchange clears the callback before calling it, so the callback runs at most once and a nested
  // network_changed does not call it again.
  if (on_network_changed) std::exchange(on_network_changed, nullptr)();
}

FakeWorld last_world() {
  std::lock_guard guard(world_lock);
  return world;
}

runtime::StartConfig config_for(std::string script, std::uint64_t startup_wait_ms) {
  runtime::StartConfig config;
  config.candidate_id = std::move(script);
  config.endpoint_uri = "vless://fake";
  config.server_address = "127.0.0.1:443";
  config.startup_wait_ms = startup_wait_ms;
  config.tun.udp_session_idle_ms = 60000;
  // A settle delay of 0 applies each network change before network_changed returns.
  config.network_change = {true, std::chrono::milliseconds(0)};
  return config;
}

void install_fake_preparation(std::string router_pack_path) {
  pack_path = std::move(router_pack_path);
  set_runtime_preparation(&fake_prepare);
}

}  // namespace qc::registry::testing
