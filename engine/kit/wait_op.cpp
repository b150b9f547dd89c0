#include "kit/wait_op.h"

#include <vector>

namespace qc::kit::detail {

boost::asio::execution_context::id WaitRegistry::id;

WaitRegistry::WaitRegistry(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context), gate_(std::make_shared<WaitGate>()) {}

WaitRegistry::~WaitRegistry() = default;

void WaitRegistry::shutdown() {
  std::list<WaitOpPtr> pending;
  std::deque<std::unique_ptr<LoopTask>> ready;
  {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
    pending.swap(gate_->pending);
    ready.swap(gate_->ready);
  }
  ready.clear();  // completions not run: their handlers go unrun, as posted ones do
  // Handlers are destroyed outside every lock: their destruction may end
  // coroutine frames whose destructors use the same primitives.
  for (auto& op : pending) {
    if (op->claim()) {
      op->unlink_from_owner();
      op->discard();
    }
  }
}

void run_ready(const std::shared_ptr<WaitGate>& gate, const boost::asio::any_io_executor& executor) {
  // Goes on after a completion that throws, as the loop itself would.
  struct NextTurn {
    const std::shared_ptr<WaitGate>& gate;
    const boost::asio::any_io_executor& executor;
    bool done = false;
    ~NextTurn() {
      if (done) return;
      std::lock_guard lock(gate->mutex);
      if (gate->ready.empty() || !gate->open) {
        gate->draining = false;
        return;
      }
      boost::asio::post(executor, [gate = gate, executor = executor] { run_ready(gate, executor); });
    }
  } next_turn{gate, executor};
  for (std::size_t run = 0; run < kCompletionsPerTurn; ++run) {
    std::unique_ptr<LoopTask> task;
    {
      std::lock_guard lock(gate->mutex);
      if (gate->ready.empty()) {
        gate->draining = false;
        next_turn.done = true;
        return;
      }
      task = std::move(gate->ready.front());
      gate->ready.pop_front();
    }
    task->run();
  }
}

void WaitQueue::push_back(WaitOpPtr op) {
  WaitOpBase& ref = *op;
  ref.queue_pos_ = ops_.insert(ops_.end(), std::move(op));
  ref.queue_ = this;
}

WaitOpPtr WaitQueue::pop_front() {
  WaitOpPtr op = std::move(ops_.front());
  ops_.pop_front();
  op->queue_ = nullptr;
  return op;
}

void WaitQueue::erase(WaitOpBase& op) {
  if (op.queue_ != this) return;
  op.queue_ = nullptr;
  ops_.erase(op.queue_pos_);
}

void WaitOpBase::unlink_from_owner() {
  auto owner = owner_.lock();
  if (!owner) return;
  WaitOpPtr keep;  // never drop the last reference under the owner's mutex
  std::lock_guard lock(owner->mutex);
  if (queue_) {
    keep = shared_from_this();
    queue_->erase(*this);
  }
}

}  // namespace qc::kit::detail
