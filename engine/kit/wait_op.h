#pragma once
// Internal building block of the kit's waitable primitives: a pending wait
// that can be completed from any thread, cancelled through the waiter's
// cancellation slot, and discarded when the waiter's event loop is destroyed.
//
// Exactly one of three parties completes a wait: the primitive (a value is
// handed over), the cancellation slot (operation_aborted, nothing handed
// over), or the loop's shutdown (the handler is destroyed unrun). The winner
// is decided by an atomic claim; completion happens under the loop's gate, so
// a completion is never posted to a loop that is being torn down.
//
// A wait completed on its loop's own thread is not posted one by one: the
// loop's completions queue up in its gate and one posted handler runs them in
// order. A chain of tasks that wake each other (a packet handed from reader to
// stack to relay) then costs one turn of the loop instead of one per task,
// each turn with the reactor check the loop makes between handlers. The
// handler runs a bounded number before it lets the loop's other work in.

#include <atomic>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>

namespace qc::kit::detail {

class WaitOpBase;
using WaitOpPtr = std::shared_ptr<WaitOpBase>;

// A completion waiting to run on its loop's thread.
class LoopTask {
 public:
  virtual ~LoopTask() = default;
  virtual void run() = 0;
};

template <class F>
class LoopTaskImpl final : public LoopTask {
 public:
  explicit LoopTaskImpl(F&& f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

// The per-loop gate: open while the loop's context lives.
struct WaitGate {
  std::mutex mutex;
  bool open = true;
  std::list<WaitOpPtr> pending;  // every wait of this loop not yet completed
  // Completions made on the loop's own thread, in order, and whether the
  // handler that runs them is posted.
  std::deque<std::unique_ptr<LoopTask>> ready;
  bool draining = false;
};

// Completions one posted handler runs before the loop's other work gets a turn.
inline constexpr std::size_t kCompletionsPerTurn = 64;

// Whether `executor` is an io_context's and this thread is running it.
template <class Executor>
bool runs_here(const Executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  using TrackedIoExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<IoExecutor>(), boost::asio::execution::outstanding_work.tracked))>;
  if constexpr (std::is_same_v<Executor, IoExecutor> || std::is_same_v<Executor, TrackedIoExecutor>) {
    return executor.running_in_this_thread();
  } else if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
    if (const auto* io = executor.template target<IoExecutor>()) return io->running_in_this_thread();
    if (const auto* io = executor.template target<TrackedIoExecutor>()) return io->running_in_this_thread();
    return false;
  } else {
    return false;
  }
}

// Runs the gate's queued completions (at most a turn's worth, then it posts
// itself again so the loop's other work comes in between).
void run_ready(const std::shared_ptr<WaitGate>& gate, const boost::asio::any_io_executor& executor);

// Queues `complete` to run on the loop's thread, after the completions queued
// before it. The caller holds the gate's mutex.
template <class F>
void queue_on_loop(const std::shared_ptr<WaitGate>& gate, const boost::asio::any_io_executor& executor, F&& complete) {
  gate->ready.push_back(std::make_unique<LoopTaskImpl<std::decay_t<F>>>(std::forward<F>(complete)));
  if (gate->draining) return;
  gate->draining = true;
  boost::asio::post(executor, [gate, executor] { run_ready(gate, executor); });
}

// An execution-context service that discards the loop's pending waits when
// the context shuts down, while the context can still destroy their handlers.
class WaitRegistry : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit WaitRegistry(boost::asio::execution_context& context);
  ~WaitRegistry() override;
  const std::shared_ptr<WaitGate>& gate() const noexcept { return gate_; }

 private:
  void shutdown() override;
  std::shared_ptr<WaitGate> gate_;
};

// Base of every primitive's shared state: the mutex that guards its queues.
struct WaitOwner {
  std::mutex mutex;
};

// FIFO of pending waits; guarded by the owner's mutex.
class WaitQueue {
 public:
  bool empty() const noexcept { return ops_.empty(); }
  void push_back(WaitOpPtr op);
  WaitOpPtr pop_front();
  void erase(WaitOpBase& op);

 private:
  std::list<WaitOpPtr> ops_;
};

class WaitOpBase : public std::enable_shared_from_this<WaitOpBase> {
 public:
  virtual ~WaitOpBase() = default;

  // Set up by make_wait_op; `tag` holds primitive-specific data.
  std::shared_ptr<void> tag;

 public:
  // Internal protocol between waits, queues and the registry.
  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  // Removes the op from its owner's queue (takes the owner's mutex).
  void unlink_from_owner();
  // Destroys the handler without running it (loop shutdown).
  virtual void discard() noexcept = 0;
  // Completes with operation_aborted when still pending (cancellation slot).
  virtual void cancel() = 0;

  std::atomic<bool> claimed_{false};
  std::shared_ptr<WaitGate> gate_;
  std::list<WaitOpPtr>::iterator gate_pos_;
  std::weak_ptr<WaitOwner> owner_;
  WaitQueue* queue_ = nullptr;  // guarded by the owner's mutex
  std::list<WaitOpPtr>::iterator queue_pos_;
};

// A wait completing with (error_code, Args...).
template <class... Args>
class WaitOp : public WaitOpBase {
 public:
  // Completes the wait with success if nobody else has; `make(*this)` runs
  // only then (under the gate) and returns the handed-over values as a tuple.
  template <class Make>
  bool try_complete(Make&& make) {
    std::lock_guard lock(gate_->mutex);
    if (!gate_->open || !claim()) return false;
    gate_->pending.erase(gate_pos_);
    std::apply([this](auto&&... args) { post_completion({}, std::forward<decltype(args)>(args)...); },
               make(*this));
    return true;
  }

  // Completes the wait with `error` and default values.
  bool try_fail(boost::system::error_code error) {
    return try_complete_with_error(error);
  }

 protected:
  bool try_complete_with_error(boost::system::error_code error) {
    std::lock_guard lock(gate_->mutex);
    if (!gate_->open || !claim()) return false;
    gate_->pending.erase(gate_pos_);
    post_completion(error, Args{}...);
    return true;
  }
  void cancel() override {
    if (try_complete_with_error(boost::asio::error::operation_aborted)) unlink_from_owner();
  }
  virtual void post_completion(boost::system::error_code error, Args... args) = 0;
};

// True when the handler names the executor it must complete on. Waits may be
// completed from any thread, so a handler without one (e.g. a bare callback,
// or an operation handed to parallel_group without an executor) is refused at
// compile time: bind one with boost::asio::bind_executor, or use kit::race.
template <class Handler>
inline constexpr bool kHasOwnExecutor =
    !requires { typename boost::asio::associated_executor<Handler>::asio_associated_executor_is_unspecialised; };

template <class Handler, class... Args>
class WaitOpImpl final : public WaitOp<Args...> {
  static_assert(kHasOwnExecutor<Handler>,
                "kit waits complete on the waiter's executor: bind one (bind_executor) or use kit::race");

 public:
  using DefaultExecutor = boost::asio::system_executor;
  using Executor = boost::asio::associated_executor_t<Handler, DefaultExecutor>;
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<Executor>(), boost::asio::execution::outstanding_work.tracked))>;

  explicit WaitOpImpl(Handler&& handler)
      : handler_(std::move(handler)),
        executor_(boost::asio::get_associated_executor(*handler_, DefaultExecutor())),
        work_(boost::asio::prefer(executor_, boost::asio::execution::outstanding_work.tracked)) {}

  const Executor& executor() const { return executor_; }
  Handler& handler() { return *handler_; }

 private:
  // Called under the gate's mutex.
  void post_completion(boost::system::error_code error, Args... args) override {
    auto complete = [handler = std::move(*handler_), work = std::move(*work_), error,
                     values = std::make_tuple(std::move(args)...)]() mutable {
      (void)work;
      // The slot belongs to the waiter; clear it on the waiter's own thread.
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::apply([&](auto&&... v) { std::move(handler)(error, std::move(v)...); }, std::move(values));
    };
    handler_.reset();
    work_.reset();
    if (runs_here(executor_)) {
      queue_on_loop(this->gate_, boost::asio::any_io_executor(executor_), std::move(complete));
    } else {
      boost::asio::post(executor_, std::move(complete));
    }
  }
  void discard() noexcept override {
    handler_.reset();
    work_.reset();
  }

  std::optional<Handler> handler_;
  Executor executor_;
  std::optional<WorkExecutor> work_;
};

// Makes a wait for `handler`, registers it with the handler's loop and hooks
// it to the handler's cancellation slot. The caller then pushes it on one of
// the owner's queues (under the owner's mutex). Returns null when the loop is
// already shutting down (the handler is then destroyed).
template <class... Args, class Handler>
std::shared_ptr<WaitOp<Args...>> make_wait_op(Handler&& handler, std::weak_ptr<WaitOwner> owner) {
  using Impl = WaitOpImpl<std::decay_t<Handler>, Args...>;
  auto op = std::make_shared<Impl>(std::forward<Handler>(handler));
  auto& context = boost::asio::query(op->executor(), boost::asio::execution::context);
  op->gate_ = boost::asio::use_service<WaitRegistry>(context).gate();
  op->owner_ = std::move(owner);
  auto slot = boost::asio::get_associated_cancellation_slot(op->handler());
  if (slot.is_connected()) {
    std::weak_ptr<WaitOpBase> weak = op;
    slot.assign([weak](boost::asio::cancellation_type) {
      if (auto strong = weak.lock()) strong->cancel();
    });
  }
  {
    std::lock_guard lock(op->gate_->mutex);
    if (!op->gate_->open) return nullptr;
    op->gate_pos_ = op->gate_->pending.insert(op->gate_->pending.end(), op);
  }
  return op;
}

// Completes the first still-pending wait of `queue` with make(op); false when none.
template <class... Args, class Make>
bool complete_one(WaitQueue& queue, Make&& make) {
  while (!queue.empty()) {
    auto op = queue.pop_front();
    if (static_cast<WaitOp<Args...>&>(*op).try_complete(make)) return true;
  }
  return false;
}

// Fails every pending wait of `queue` with `error`.
template <class... Args>
void fail_all(WaitQueue& queue, boost::system::error_code error) {
  while (!queue.empty()) static_cast<WaitOp<Args...>&>(*queue.pop_front()).try_fail(error);
}

// Posts an immediate completion (initiating functions never call handlers inline).
template <class Handler, class... Values>
void post_now(Handler&& handler, boost::system::error_code error, Values&&... values) {
  auto executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
  boost::asio::post(executor, [handler = std::forward<Handler>(handler), error,
                               values = std::make_tuple(std::forward<Values>(values)...)]() mutable {
    std::apply([&](auto&&... v) { std::move(handler)(error, std::move(v)...); }, std::move(values));
  });
}

}  // namespace qc::kit::detail
