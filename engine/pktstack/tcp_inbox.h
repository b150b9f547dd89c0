#pragma once
// The TCP runner's inbox: the stack appends TCP and ICMP packets, the runner
// takes everything gathered as one batch and services its connections once
// after it. The stack's sink and the runner run on one thread (the runner's
// event loop), so the queue itself takes no lock; the only wake-ups are the
// runner's when the inbox stops being empty and the stack's when a full inbox
// is taken.
//
// Bounded: a full inbox refuses a packet and the stack holds it until there
// is room (back-pressure, not loss). When the runner is gone, the packets in
// the inbox are dropped and every later push is refused as closed; when the
// stack's end is gone, the runner takes what is left and then ends.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "kit/notifier.h"
#include "pktstack/types.h"

namespace qc::pktstack {

namespace detail {
struct TcpInboxState {
  TcpInboxState(std::size_t cap, kit::Notifier wake) : capacity(cap == 0 ? 1 : cap), runner(std::move(wake)) {}
  std::size_t capacity;
  std::vector<Packet> packets;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool room_wanted = false;  // the stack waits for room
  kit::Notifier runner;      // the runner's own wake-up (shared with its streams)
  kit::Notifier room;
};
}  // namespace detail

class TcpInboxReceiver;

// The stack's end. Move-only; its end tells the runner that no packet follows.
class TcpInboxSender {
 public:
  enum class Push { Taken, Full, Closed };

  TcpInboxSender(TcpInboxSender&& other) noexcept : state_(std::move(other.state_)) {}
  TcpInboxSender& operator=(TcpInboxSender&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~TcpInboxSender() { leave(); }

  // Takes the packet (moved from only when Taken).
  Push push(Packet& packet) {
    if (state_->receiver_gone) return Push::Closed;
    if (state_->packets.size() >= state_->capacity) return Push::Full;
    const bool was_empty = state_->packets.empty();
    state_->packets.push_back(std::move(packet));
    if (was_empty) state_->runner.notify_one();  // one wake-up per batch
    return Push::Taken;
  }

  // Completes with void(error_code) once the runner has taken a full inbox or
  // is gone (push tells which), maybe early; operation_aborted when cancelled.
  template <class Token>
  auto async_wait_room(Token&& token) {
    state_->room_wanted = true;
    return state_->room.async_notified(std::forward<Token>(token));
  }

 private:
  friend std::pair<TcpInboxSender, TcpInboxReceiver> make_tcp_inbox(std::size_t, kit::Notifier);
  explicit TcpInboxSender(std::shared_ptr<detail::TcpInboxState> state) : state_(std::move(state)) {}
  void leave() {
    if (!state_) return;
    auto state = std::move(state_);
    state->sender_gone = true;
    state->runner.notify_one();
  }

  std::shared_ptr<detail::TcpInboxState> state_;
};

// The runner's end. Move-only; its end drops what is queued and refuses the rest.
class TcpInboxReceiver {
 public:
  TcpInboxReceiver(TcpInboxReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  TcpInboxReceiver& operator=(TcpInboxReceiver&&) = delete;
  ~TcpInboxReceiver() {
    if (!state_) return;
    state_->receiver_gone = true;
    state_->packets.clear();
    state_->room.notify_one();
  }

  bool empty() const noexcept { return state_->packets.empty(); }
  // Nothing queued and the stack's end is gone.
  bool ended() const noexcept { return state_->sender_gone && state_->packets.empty(); }

  // Trades everything queued for `batch` (empty; its storage becomes the
  // inbox's, so neither side allocates once both have grown).
  void take(std::vector<Packet>& batch) {
    std::swap(state_->packets, batch);
    if (state_->room_wanted) {
      state_->room_wanted = false;
      state_->room.notify_one();
    }
  }

 private:
  friend std::pair<TcpInboxSender, TcpInboxReceiver> make_tcp_inbox(std::size_t, kit::Notifier);
  explicit TcpInboxReceiver(std::shared_ptr<detail::TcpInboxState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TcpInboxState> state_;
};

// An inbox of at most `capacity` packets (0 counts as 1) whose pushes wake `runner`.
inline std::pair<TcpInboxSender, TcpInboxReceiver> make_tcp_inbox(std::size_t capacity, kit::Notifier runner) {
  auto state = std::make_shared<detail::TcpInboxState>(capacity, std::move(runner));
  return {TcpInboxSender(state), TcpInboxReceiver(state)};
}

}  // namespace qc::pktstack
