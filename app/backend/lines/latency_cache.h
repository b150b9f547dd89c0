#pragma once
// The last successful local measurement of every line, by line id, in memory
// and in "local-latencies.json" (one JSON object of integers, pretty-printed,
// rewritten through a renamed temporary after every change). Loaded from the
// file on first use; a missing or corrupt file reads as empty. Entries never
// expire. File errors are ignored: the cache only informs the display.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qv::app::lines {

class LocalLatencyCache {
 public:
  // `locate` names the file (none: keep the map in memory only); called once, on first use.
  explicit LocalLatencyCache(std::function<std::optional<std::filesystem::path>()> locate);

  std::optional<std::uint64_t> lookup(const std::string& id);
  // Stores the latency and rewrites the file.
  void store(const std::string& id, std::uint64_t latency_ms);
  // Ignores an absent or blank id; rewrites the file only when an entry went.
  void remove(const std::optional<std::string>& id);

  std::map<std::string, std::uint64_t> snapshot();

 private:
  void load_locked();

  std::function<std::optional<std::filesystem::path>()> locate_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::optional<std::filesystem::path> file_;
  std::map<std::string, std::uint64_t> entries_;
};

// The process-wide cache in the application-support directory.
LocalLatencyCache& local_latency_cache();

// Writes the whole map to `file`; every error is ignored.
void save_local_latency_cache(const std::filesystem::path& file, const std::map<std::string, std::uint64_t>& map);

}  // namespace qv::app::lines
