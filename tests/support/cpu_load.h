#pragma once
// A loaded machine for tests and benchmarks: `per_core` busy loops on every
// core while the object lives, at the caller's priority.
//
//   qc::testing::CpuLoad load(2);   // two spinning threads a core
//   ...                             // the work under test, on a busy machine

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace qc::testing {

class CpuLoad {
 public:
  explicit CpuLoad(unsigned per_core = 1) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores * per_core; ++i) {
      threads_.emplace_back([this] {
        volatile unsigned long spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) spins = spins + 1;
      });
    }
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

  size_t threads() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace qc::testing
