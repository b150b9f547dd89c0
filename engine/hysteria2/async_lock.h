#pragma once
// A small asynchronous lock for tasks of one event loop (waiting suspends the
// task, never the thread). Kept local until the shared kit's mutex is in use.

#include <boost/asio/awaitable.hpp>

#include "hysteria2/quic_connection.h"

namespace qc::hysteria2 {

class LoopMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(LoopMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() noexcept {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }
    explicit operator bool() const noexcept { return mutex_ != nullptr; }

   private:
    LoopMutex* mutex_ = nullptr;
  };

  boost::asio::awaitable<Guard> lock() {
    while (locked_) co_await waiters_.wait(kNoDeadline);
    locked_ = true;
    co_return Guard(this);
  }
  Guard try_lock() noexcept {
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() noexcept {
    locked_ = false;
    waiters_.notify_all();
  }
  bool locked_ = false;
  WaitList waiters_;
};

}  // namespace qc::hysteria2
