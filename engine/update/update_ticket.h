#pragma once
// One live update in flight. A newer update marks the older one superseded
// and cancels it; the caller's own token can cancel it too.

#include <atomic>
#include <memory>
#include <optional>

#include "contract/cancellation_token.h"

namespace qc::update {

enum class TicketState : std::uint8_t { in_progress, superseded, cancelled };

class UpdateTicket {
 public:
  explicit UpdateTicket(std::optional<contract::CancellationToken> caller = std::nullopt)
      : caller_(std::move(caller)) {}

  const contract::CancellationToken& token() const noexcept { return token_; }
  const std::optional<contract::CancellationToken>& caller_token() const noexcept {
    return caller_;
  }

  void supersede() noexcept {
    superseded_.store(true, std::memory_order_release);
    token_.cancel();
  }
  bool superseded() const noexcept { return superseded_.load(std::memory_order_acquire); }
  bool cancelled() const noexcept {
    return token_.is_cancelled() || (caller_ && caller_->is_cancelled());
  }
  // Superseded wins over cancelled: supersession cancels the token too.
  TicketState state() const noexcept {
    if (superseded()) return TicketState::superseded;
    if (cancelled()) return TicketState::cancelled;
    return TicketState::in_progress;
  }

 private:
  contract::CancellationToken token_;
  std::optional<contract::CancellationToken> caller_;
  std::atomic<bool> superseded_{false};
};

using SharedTicket = std::shared_ptr<UpdateTicket>;

// The sequence and current ticket of one connection's updates; the caller
// holds the routing control's lock around every call.
class TicketBook {
 public:
  // Supersedes the current ticket, makes this one current, answers the new sequence.
  std::uint64_t begin(const SharedTicket& ticket);
  // Clears the current ticket only when it is this very one.
  void finish(const SharedTicket& ticket) noexcept;
  std::uint64_t sequence() const noexcept { return sequence_; }
  const SharedTicket& current() const noexcept { return current_; }

 private:
  std::uint64_t sequence_ = 0;
  SharedTicket current_;
};

}  // namespace qc::update
