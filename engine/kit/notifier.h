#pragma once
// Wakes waiting tasks. notify_one wakes one waiter, or, with none waiting,
// stores a single wake-up for the next wait; notify_waiters wakes every
// current waiter and stores nothing. Copies share one notifier; any thread.

#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include "kit/wait_op.h"

namespace qc::kit {

class Notifier {
 public:
  Notifier() : state_(std::make_shared<State>()) {}

  void notify_one() {
    std::lock_guard lock(state_->mutex);
    if (!detail::complete_one<>(state_->waiters, [](auto&) { return std::tuple<>(); })) state_->permit = true;
  }

  void notify_waiters() {
    std::lock_guard lock(state_->mutex);
    while (detail::complete_one<>(state_->waiters, [](auto&) { return std::tuple<>(); })) {
    }
  }

  // Completes with void(error_code) once notified; operation_aborted when cancelled.
  template <class Token>
  auto async_notified(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_](auto handler) {
          auto op = detail::make_wait_op<>(std::move(handler), state);
          if (!op) return;
          std::lock_guard lock(state->mutex);
          if (state->permit) {
            state->permit = false;
            op->try_complete([](auto&) { return std::tuple<>(); });
            return;
          }
          state->waiters.push_back(std::move(op));
        },
        token);
  }

 private:
  struct State : detail::WaitOwner {
    bool permit = false;
    detail::WaitQueue waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qc::kit
