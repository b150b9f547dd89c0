#include "kit/wait_op.h"

#include <vector>

namespace qc::kit::detail {

boost::asio::execution_context::id WaitRegistry::id;

WaitRegistry::WaitRegistry(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context), gate_(std::make_shared<WaitGate>()) {}

WaitRegistry::~WaitRegistry() = default;

void WaitRegistry::shutdown() {
  std::list<WaitOpPtr> pending;
  {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
    pending.swap(gate_->pending);
  }
  // Handlers are destroyed outside every lock: their destruction may end
  // coroutine frames whose destructors use the same primitives.
  for (auto& op : pending) {
    if (op->claim()) {
      op->unlink_from_owner();
      op->discard();
    }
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
