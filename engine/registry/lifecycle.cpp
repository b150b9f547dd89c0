/*
 * Runs each connection on its own thread, which drives a single-threaded asio loop. start_config
 * validates the configuration, takes a free handle and spawns connection_thread, then polls a
 * one-message Readiness queue until it gets a ReadyMessage or a StartError, the token is
 * cancelled, or the wait deadline passes. The thread runs the preparation against the startup
 * deadline and the stop signal, attaches the data plane through the adapter, reports readiness,
 * and keeps the loop running until the attached task ends. On readiness, the start call moves the
 * loop context, status, stop sender, thread and control objects into a RuntimeEntry registered
 * under the handle. stop removes that entry, signals stop and joins the thread, or detaches it
 * when stop is called from that thread.
 */
#include "registry/lifecycle.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "registry/ffi_socket_protector.h"
#include "registry/runtime_entry.h"
#include "registry/prepare_runtime.h"

namespace qc::registry {
namespace {

namespace asio = boost::asio;
using runtime::StartError;
using Clock = std::chrono::steady_clock;

// Length of each readiness poll, so cancellation and the wait deadline are checked about this
// often while the start call waits.
constexpr auto kReadinessSlice = std::chrono::milliseconds(25);
// Cap on how much earlier than the startup deadline the preparation must finish; start_config
// derives the actual margin.
constexpr auto kMaxPreparationMargin = std::chrono::milliseconds(500);

// Everything the connection thread hands to the start call on success; the start call moves all of
// it into the RuntimeEntry.
struct ReadyMessage {
  // First, so destroyed last (see RuntimeEntry).
  std::shared_ptr<asio::io_context> loop_context;
  runtime::SharedIdentitySlot identity;
  std::shared_ptr<tun::TunDiagnostics> diagnostics;
  std::shared_ptr<tun::TunNetworkReset> network_reset;
  std::shared_ptr<update::RoutingControl> routing_control;
  kit::LoopHandle loop;
};
using ReadinessMessage = std::variant<StartError, ReadyMessage>;

// The readiness queue: one message at most, from the connection thread to
// the start call, which polls it in slices.
class Readiness {
 public:
  // disconnected reports that the connection thread's side has closed; with no message, it means
  // the thread ended without reporting.
  struct Received {
    std::optional<ReadinessMessage> message;
    bool disconnected = false;
  };

  // Refuses a second message, and any message once the start call has stopped listening; a false
  // return tells the thread that the start call has given up.
  bool send(ReadinessMessage message) {
    std::lock_guard guard(lock_);
    if (receiver_gone_ || message_) return false;
    message_ = std::move(message);
    changed_.notify_all();
    return true;
  }
  void close_sender() {
    std::lock_guard guard(lock_);
    sender_gone_ = true;
    changed_.notify_all();
  }
  // Drops a message that was sent but not read, so its payload, and the loop context it shares, is
  // released when the start call leaves.
  void close_receiver() {
    std::lock_guard guard(lock_);
    receiver_gone_ = true;
    message_.reset();
  }
  // Wakes on a message or on the sender closing, otherwise after the slice; it takes the message
  // out, so each message is received only once.
  Received wait_for(Clock::duration slice) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, slice, [&] { return message_.has_value() || sender_gone_; });
    Received received;
    received.message = std::exchange(message_, std::nullopt);
    received.disconnected = sender_gone_;
    return received;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<ReadinessMessage> message_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// Closes its side of the readiness queue when it goes out of scope.
template <void (Readiness::*Close)()>
struct ReadinessEnd {
  std::shared_ptr<Readiness> queue;
  // Runs the chosen close on every exit path of the scope that holds this end.
  ~ReadinessEnd() { ((*queue).*Close)(); }
};

// Moved whole into the connection thread; the status and the readiness queue stay shared with the
// start call.
struct ThreadArgs {
  std::uint64_t handle = 0;
  runtime::StartConfig config;
  Clock::time_point startup_deadline;
  Clock::time_point preparation_deadline;
  std::shared_ptr<RuntimeStatus> status;
  kit::WatchReceiver<bool> stop;
  std::unique_ptr<PacketAdapter> adapter;
  contract::SharedSocketProtector protector;
  std::shared_ptr<Readiness> readiness;
  Preparation preparation;
};

// Allocated once and never freed, so the lock and the slot stay usable during static destruction.
std::mutex& preparation_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
Preparation& preparation_slot() {
  static auto* slot = new Preparation(&prepare_runtime);
  return *slot;
}
// Copied under the lock, so a concurrent set_runtime_preparation cannot change the preparation a
// start has already taken.
Preparation current_preparation() {
  std::lock_guard guard(preparation_lock());
  return preparation_slot();
}

void name_this_thread(std::uint64_t handle) {
  // Handle 12345678 gives quorcore-12345678, which is 17 bytes and is cut to quorcore-123456.
  std::string name = "quorcore-" + std::to_string(handle);
  name.resize(std::min<std::size_t>(name.size(), 15));  // Linux keeps 15 bytes
  pthread_setname_np(pthread_self(), name.c_str());
}

// Everything the loop's tasks write to; declared before the loop so that
// the loop (and every task frame on it) is destroyed first.
struct LoopState {
  // Each optional is filled by one task or handler; while it is empty, that step has not finished.
  std::optional<Expected<PreparedRuntime, StartError>> prepared;
  bool stop_changed = false;
  bool deadline_passed = false;
  std::optional<Expected<PacketAdapter::AttachedTask, StartError>> attached;
  std::optional<Expected<void, StartError>> outcome;
};

// Ends the pools' background tasks (late candidates, reselection monitors)
// while the loop they run on still exists; the members outlive the loop in
// the registry entry.
struct PoolsClosedWithLoop {
  runtime::SharedIdentitySlot identity;
  // Closes each routed pool's members and then the main members; members that are not PoolMembers
  // are left untouched.
  ~PoolsClosedWithLoop() {
    if (!identity) return;
    const runtime::RuntimeIdentity current = identity->copy();
    auto close = [](const runtime::SharedMembers& members) {
      if (auto pool = std::dynamic_pointer_cast<prepare::PoolMembers>(members)) pool->close();
    };
    for (const auto& pool : current.pools) close(pool.members);
    close(current.members);
  }
};

// Status is set before the message is sent, so the start call sees failed once it is woken.
void fail(ThreadArgs& args, StartError error) {
  args.status->set(Phase::failed, error);
  args.readiness->send(error);
}

void run_on_loop(ThreadArgs& args) {
  LoopState state;
  // Shared with the registry entry, which outlives the thread and holds
  // objects made on this loop.
  auto loop_context = std::make_shared<asio::io_context>(1);
  asio::io_context& context = *loop_context;
  kit::LoopLifetime lifetime(context);
  auto executor = context.get_executor();

  // The preparation, bounded by the startup deadline and the stop signal.
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        // Any exception from the preparation becomes internal, so prepared is always filled when
        // this coroutine ends.
        try {
          auto result = co_await args.preparation(args.config, args.preparation_deadline, args.protector,
                                                  lifetime.handle());
          state.prepared.emplace(std::move(result));
        } catch (...) {
          state.prepared.emplace(unexpected(StartError::internal));
        }
      },
      asio::detached);
  // A copy of the receiver, so waiting on it leaves args.stop for the later check and for the
  // adapter.
  kit::WatchReceiver<bool> stop_watch = args.stop;
  stop_watch.async_changed(asio::bind_executor(executor, [&](boost::system::error_code) { state.stop_changed = true; }));
  asio::steady_timer deadline(context, args.startup_deadline);
  // A cancelled wait reports an error, so only a real expiry marks the deadline as passed.
  deadline.async_wait([&](boost::system::error_code error) {
    if (!error) state.deadline_passed = true;
  });

  // Runs one handler at a time, so the loop stops as soon as any of the three flags is set;
  // run_one returns 0 once no work is left.
  while (!state.stop_changed && !state.prepared && !state.deadline_passed) {
    if (context.run_one() == 0) break;
  }
  deadline.cancel();
  // Stop or deadline before the preparation finished reports startup_timed_out, and a loop that
  // ran dry without a result reports internal. Resetting releases any result that arrived with the
  // stop while the loop still exists.
  if (state.stop_changed || !state.prepared) {
    fail(args, state.deadline_passed || state.stop_changed ? StartError::startup_timed_out : StartError::internal);
    state.prepared.reset();
    return;
  }
  if (!state.prepared->has_value()) {
    fail(args, state.prepared->error());
    return;
  }
  PreparedRuntime prepared = std::move(*state.prepared).value();
  state.prepared.reset();
  // Declared after the loop context and lifetime, so it is destroyed before them and closes the
  // pools' tasks on every return below.
  PoolsClosedWithLoop pools_closed{prepared.identity};
  // A stop that lands just as the preparation finishes is reported to the start call as a
  // timed-out start.
  if (args.stop.borrow()) {
    args.readiness->send(StartError::startup_timed_out);
    return;
  }

  // Shares the loop context, so the registry entry keeps the loop alive after this thread ends.
  // Diagnostics and network reset are taken from the data plane before attach consumes it.
  ReadyMessage ready{loop_context, prepared.identity, nullptr, nullptr, prepared.routing_control, lifetime.handle()};
  if (prepared.data_plane) {
    ready.diagnostics = prepared.data_plane->diagnostics();
    ready.network_reset = prepared.data_plane->network_reset();
  }
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        try {
          auto attached = co_await args.adapter->attach(std::move(prepared.data_plane), args.stop);
          state.attached.emplace(std::move(attached));
        } catch (...) {
          state.attached.emplace(unexpected(StartError::runtime_setup_failed));
        }
      },
      asio::detached);
  // Runs the loop until the attachment reports; if the loop runs dry first, the empty result
  // counts as a setup failure below.
  while (!state.attached) {
    if (context.run_one() == 0) break;
  }
  // The adapter took over its descriptor at the attach call, so it is dropped here whatever the
  // outcome.
  args.adapter.reset();
  if (!state.attached || !state.attached->has_value()) {
    fail(args, StartError::runtime_setup_failed);
    state.attached.reset();
    return;
  }

  // Reselection monitors run beside the data plane and end with the loop.
  for (auto& watch : prepared.watches) prepare::PoolMembers::watch(watch.members, watch.spec, executor);
  prepared.watches.clear();

  args.status->set(Phase::running, std::nullopt);
  // A refused send means the start call has given up and closed its end; the attached task is
  // dropped without running, and the thread returns.
  if (!args.readiness->send(std::move(ready))) {
    state.attached.reset();
    return;
  }

  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        try {
          // Waits for the data plane task until stop or failure; success becomes stopped, and
          // anything else becomes connection_failed.
          auto outcome = co_await std::move(**state.attached);
          state.outcome.emplace(std::move(outcome));
        } catch (...) {
          state.outcome.emplace(unexpected(StartError::connection_failed));
        }
      },
      asio::detached);
  while (!state.outcome) {
    if (context.run_one() == 0) break;
  }
  if (state.outcome && state.outcome->has_value()) {
    args.status->set(Phase::stopped, std::nullopt);
  } else {
    args.status->set(Phase::failed, StartError::connection_failed);
  }
  // Posts through the loop handle fail from here on; what is still queued
  // is dropped with the loop.
  lifetime.finish();
}

void connection_thread(ThreadArgs args) {
  // Closes the sending side on every exit, which wakes the start call with disconnected if nothing
  // was sent.
  ReadinessEnd<&Readiness::close_sender> sender{args.readiness};
  name_this_thread(args.handle);
  try {
    run_on_loop(args);
  } catch (...) {
    // A fault on the connection thread never leaves it; the start call or
    // the status sees what was recorded before.
    args.status->set(Phase::failed, args.status->read().phase == Phase::starting ? StartError::internal
                                                                                  : StartError::connection_failed);
    args.readiness->send(StartError::internal);
  }
}

// Skips 0 and any handle still registered, so once the counter wraps, a live handle is not handed
// out again.
std::uint64_t take_handle() {
  static std::atomic<std::uint64_t> next_handle{1};
  for (;;) {
    std::uint64_t n = next_handle.fetch_add(1);
    std::uint64_t handle = n == 0 ? 1 : n;
    auto& r = registry();
    std::lock_guard guard(r.lock);
    if (!r.entries.contains(handle)) return handle;
  }
}

}  // namespace

// Never freed, so the registry stays valid during static destruction.
Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

// Returns a shared pointer, so the caller can keep using the entry after the lock is released;
// null for an unknown handle.
SharedEntry find_entry(std::uint64_t handle) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  auto found = r.entries.find(handle);
  return found == r.entries.end() ? nullptr : found->second;
}

void set_runtime_preparation(Preparation preparation) {
  std::lock_guard guard(preparation_lock());
  preparation_slot() = std::move(preparation);
}

StartResult start_config(const runtime::StartConfig& config, std::unique_ptr<PacketAdapter> adapter,
                         contract::SharedSocketProtector protector, contract::CancellationToken token) {
  if (auto valid = runtime::validate_start_config(config, protector != nullptr); !valid) {
    return unexpected(valid.error());
  }
  // A token cancelled before the start begins fails as startup_timed_out, before any handle or
  // thread is taken.
  if (token.is_cancelled()) return unexpected(StartError::startup_timed_out);

  const auto now = Clock::now();
  const auto wait = std::chrono::milliseconds(config.startup_wait_ms);
  const auto startup_deadline = now + wait;
  // The margin is a tenth of the wait, capped at 500 ms. For example, 3000 ms gives a 300 ms
  // margin, so preparation must finish 2700 ms in, while 10000 ms gives 500 ms.
  const auto margin = std::min<Clock::duration>(std::chrono::nanoseconds(wait) / 10, kMaxPreparationMargin);
  const auto preparation_deadline = startup_deadline - margin;
  // The start call waits past the startup deadline by the adapter's attachment budget, which is
  // zero unless the adapter overrides it.
  const auto wait_deadline = startup_deadline + adapter->attachment_budget();

  const std::uint64_t handle = take_handle();
  // The sender stays here until readiness and then moves into the entry; the thread gets a
  // subscription.
  kit::WatchSender<bool> stop(false);
  auto readiness = std::make_shared<Readiness>();
  // Closes the receiving side on every return and drops any unread message with it.
  ReadinessEnd<&Readiness::close_receiver> receiver{readiness};
  auto status = std::make_shared<RuntimeStatus>();

  ThreadArgs args{.handle = handle,
                  .config = config,
                  .startup_deadline = startup_deadline,
                  .preparation_deadline = preparation_deadline,
                  .status = status,
                  .stop = stop.subscribe(),
                  .adapter = std::move(adapter),
                  .protector = protector,
                  .readiness = readiness,
                  .preparation = current_preparation()};

  std::thread thread;
  try {
    thread = std::thread(connection_thread, std::move(args));
  } catch (...) {
    return unexpected(StartError::runtime_setup_failed);
  }

  std::optional<ReadyMessage> ready;
  for (;;) {
    // Cancellation and the deadline are checked between slices, so they take effect within about
    // one slice.
    if (token.is_cancelled() || Clock::now() >= wait_deadline) break;
    auto received = readiness->wait_for(kReadinessSlice);
    if (received.message) {
      // An error is sent only as the thread is finishing, so joining here does not block for long.
      if (auto* error = std::get_if<StartError>(&*received.message)) {
        thread.join();
        return unexpected(*error);
      }
      ready = std::get<ReadyMessage>(std::move(*received.message));
      break;
    }
    // The sender closed with no message: the thread ended without reporting.
    if (received.disconnected) {
      thread.join();
      return unexpected(StartError::internal);
    }
  }
  // No readiness in time, or cancelled: signal stop and join, so the thread tears down whatever it
  // prepared before the error is returned.
  if (!ready) {
    stop.send(true);
    thread.join();
    return unexpected(StartError::startup_timed_out);
  }

  // The entry is filled completely before it is registered, so find_entry and stop only ever see a
  // complete entry.
  auto entry = std::make_shared<RuntimeEntry>();
  entry->loop_context = std::move(ready->loop_context);
  entry->network_change_enabled = config.network_change.enabled;
  entry->network_change_settle = config.network_change.settle_delay;
  entry->stop = std::move(stop);
  entry->status = status;
  entry->identity = std::move(ready->identity);
  entry->diagnostics = std::move(ready->diagnostics);
  entry->network_reset = std::move(ready->network_reset);
  entry->routing_control = std::move(ready->routing_control);
  entry->thread = std::move(thread);
  entry->loop = std::move(ready->loop);
  {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.entries.emplace(handle, std::move(entry));
  }
  return handle;
}

StartResult start_config_fd(const runtime::StartConfig& config, int fd, ProtectionCallback protection,
                            contract::CancellationToken token) {
  contract::SharedSocketProtector protector;
  if (protection.fn) protector = std::make_shared<FfiSocketProtector>(protection.fn, protection.context);
  return start_config(config, std::make_unique<UnixPacketAdapter>(fd), std::move(protector), std::move(token));
}

// The entry is removed under the registry lock, so a second stop for the same handle returns
// false; the join happens after that lock is released.
bool stop(std::uint64_t handle) {
  SharedEntry entry;
  {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    auto found = r.entries.find(handle);
    if (found == r.entries.end()) return false;
    entry = std::move(found->second);
    r.entries.erase(found);
  }
  entry->stop.send(true);
  {
    // thread_lock serialises join and detach on the entry's thread.
    std::lock_guard guard(entry->thread_lock);
    if (entry->thread.joinable()) {
      // Called from the connection's own loop: it ends once this call returns.
      if (entry->thread.get_id() == std::this_thread::get_id()) {
        entry->thread.detach();
      } else {
        entry->thread.join();
      }
    }
  }
  // The status ends as stopped even when the thread recorded failed.
  entry->status->set(Phase::stopped, std::nullopt);
  return true;
}

}  // namespace qc::registry
