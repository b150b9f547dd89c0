#pragma once
// The CPU time of other processes as the kernel counts it (user plus system
// clock ticks from /proc/<pid>/stat), for benchmarks: one process, or one
// with every process below it.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qc::testing {

// User plus system CPU seconds of `pid` (0 when it is gone).
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  std::uint64_t ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index == 14 || index == 15) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// `pid` and every process below it, parents first.
inline std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> tree{pid};
  for (std::size_t at = 0; at < tree.size(); ++at) {
    std::error_code ignored;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(tree[at]) + "/task", ignored)) {
      std::ifstream children(task.path().string() + "/children");
      for (pid_t child; children >> child;) tree.push_back(child);
    }
  }
  return tree;
}

// The CPU seconds of `pid` and every process below it.
inline double process_tree_cpu_seconds(pid_t pid) {
  double total = 0;
  for (const pid_t member : process_tree(pid)) total += process_cpu_seconds(member);
  return total;
}

}  // namespace qc::testing
