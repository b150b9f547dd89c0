#pragma once
// The threads of a process as the kernel counts them, for benchmarks: how
// often each was switched out (each sleep and each preemption, so its
// wake-ups; the sleeps alone do not depend on how busy the machine is) and
// its time on a core, and what changed between two samples.

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qc::testing {

struct ThreadSample {
  std::string name;
  std::uint64_t switches = 0;
  std::uint64_t sleeps = 0;  // the switches the thread asked for (it waited)
  double cpu_seconds = 0;
};

inline std::string read_proc_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every thread of `pid` (0: this process) by thread id. The time on a core
// comes from schedstat (nanoseconds), not the clock ticks of stat.
inline std::map<std::string, ThreadSample> thread_samples(pid_t pid = 0) {
  auto field = [](const std::string& status, const std::string& key) -> std::uint64_t {
    const auto at = status.find("\n" + key + ":");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + key.size() + 2));
  };
  std::map<std::string, ThreadSample> threads;
  std::error_code error;
  const std::string tasks = "/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    const std::string dir = entry.path().string();
    ThreadSample sample;
    sample.name = read_proc_text(dir + "/comm");
    if (!sample.name.empty() && sample.name.back() == '\n') sample.name.pop_back();
    const std::string status = read_proc_text(dir + "/status");
    sample.sleeps = field(status, "voluntary_ctxt_switches");
    sample.switches = sample.sleeps + field(status, "nonvoluntary_ctxt_switches");
    std::istringstream schedstat(read_proc_text(dir + "/schedstat"));
    double on_core_ns = 0;
    schedstat >> on_core_ns;
    sample.cpu_seconds = on_core_ns / 1e9;
    threads[entry.path().filename().string()] = sample;
  }
  return threads;
}

// One thread's share of a window: wake-ups a second and seconds on a core.
struct ThreadUse {
  std::string name;  // "name (tid)"
  double wakeups_per_second = 0;
  double sleeps_per_second = 0;
  double cpu_seconds = 0;
};

// What each thread did between two samples `seconds` apart, busiest waker
// first; threads that began in between count from zero.
inline std::vector<ThreadUse> thread_use(const std::map<std::string, ThreadSample>& before,
                                         const std::map<std::string, ThreadSample>& after, double seconds) {
  std::vector<ThreadUse> use;
  for (const auto& [tid, now] : after) {
    const auto then = before.find(tid);
    const ThreadSample start = then == before.end() ? ThreadSample{} : then->second;
    use.push_back({now.name + " (" + tid + ")", double(now.switches - start.switches) / seconds,
                   double(now.sleeps - start.sleeps) / seconds, now.cpu_seconds - start.cpu_seconds});
  }
  std::sort(use.begin(), use.end(),
            [](const ThreadUse& a, const ThreadUse& b) { return a.wakeups_per_second > b.wakeups_per_second; });
  return use;
}

// Prints one line per thread that woke or ran, indented.
inline void print_thread_use(const std::vector<ThreadUse>& use) {
  for (const auto& thread : use) {
    if (thread.wakeups_per_second < 0.05 && thread.cpu_seconds < 0.0005) continue;
    std::printf("  %-28s %10.1f wake-ups/s %9.4f s CPU\n", thread.name.c_str(), thread.wakeups_per_second,
                thread.cpu_seconds);
  }
}

}  // namespace qc::testing
