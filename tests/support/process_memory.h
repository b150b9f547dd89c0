#pragma once
// This process's memory as the kernel counts it, for tests and benchmarks.

#include <cstdio>
#include <string>

namespace qc::testing {

// The "<key>: N kB" line of /proc/self/status in KiB ("VmRSS", "VmHWM", ...);
// 0 when there is none.
inline long status_kib(const char* key) {
  long kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const std::string format = std::string(key) + ": %ld kB";
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, format.c_str(), &kib) == 1) break;
    }
    std::fclose(f);
  }
  return kib;
}

inline long resident_kib() { return status_kib("VmRSS"); }

}  // namespace qc::testing
