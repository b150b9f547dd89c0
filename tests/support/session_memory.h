#pragma once
// What one session costs in a benchmark, measured in a fresh run of the
// program: sessions measured after earlier transfers would reuse heap those
// freed and look cheaper than they are.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/process_memory.h"

namespace qc::testing {

// KiB one session adds.
struct SessionMemory {
  double idle_kib = 0;      // open and quiet
  double carrying_kib = 0;  // while it moves data (the peak)
  double ended_kib = 0;     // left behind once it ended
};

// The highest resident size seen while it lives, sampled every 20 ms.
class PeakResident {
 public:
  PeakResident() : peak_(resident_kib()), sampler_([this] {
      while (!done_.load()) {
        peak_.store(std::max(peak_.load(), resident_kib()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }) {}
  ~PeakResident() { stop(); }
  PeakResident(const PeakResident&) = delete;
  PeakResident& operator=(const PeakResident&) = delete;

  // Stops sampling; the peak seen.
  long stop() {
    done_.store(true);
    if (sampler_.joinable()) sampler_.join();
    return peak_.load();
  }

 private:
  std::atomic<long> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

// The line the fresh run prints and its parent reads.
inline void print_session_memory(const SessionMemory& memory) {
  std::printf("%.1f %.1f %.1f\n", memory.idle_kib, memory.carrying_kib, memory.ended_kib);
}

// Runs this program again with `flag` and reads the line it prints; zeros when
// it printed none.
inline SessionMemory session_memory_in_fresh_process(const std::string& flag) {
  SessionMemory memory;
  char self[4096] = {0};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return memory;
  if (FILE* child = ::popen(("exec '" + std::string(self) + "' " + flag).c_str(), "r")) {
    if (std::fscanf(child, "%lf %lf %lf", &memory.idle_kib, &memory.carrying_kib, &memory.ended_kib) != 3) {
      memory = {};
    }
    ::pclose(child);
  }
  return memory;
}

}  // namespace qc::testing
