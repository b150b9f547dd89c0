/*
 * Implements the lazily loaded latency cache: every public method takes the mutex, loads the file
 * once, then works on the in-memory map, and store and remove write the whole map back through an
 * atomic file write.
 */
#include "app/backend/lines/latency_cache.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/backend/files/client_files.h"
#include "kit/unicode_space.h"

namespace qv::app::lines {
namespace {

std::map<std::string, std::uint64_t> read_cache_file(const std::filesystem::path& file) {
  std::map<std::string, std::uint64_t> entries;
  std::ifstream in(file, std::ios::binary);
  if (!in) return entries;
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an object, so a
  // corrupt file reads as empty.
  auto document = nlohmann::json::parse(text.str(), nullptr, false);
  if (!document.is_object()) return entries;
  for (const auto& [id, value] : document.items()) {
    // An object of integers: anything else makes the whole file unreadable.
    if (!value.is_number_unsigned()) return {};
    entries[id] = value.get<std::uint64_t>();
  }
  return entries;
}

}  // namespace

LocalLatencyCache::LocalLatencyCache(std::function<std::optional<std::filesystem::path>()> locate)
    : locate_(std::move(locate)) {}

void LocalLatencyCache::load_locked() {
  if (loaded_) return;
  // loaded_ is set before locate_ runs, so a locate that finds no file is not retried; the map
  // then lives only in memory.
  loaded_ = true;
  file_ = locate_ ? locate_() : std::nullopt;
  if (file_) entries_ = read_cache_file(*file_);
}

std::optional<std::uint64_t> LocalLatencyCache::lookup(const std::string& id) {
  // Ids are trimmed of Unicode space, so " a1 " and "a1" share one entry; a blank id is never
  // stored or found.
  std::string key(qc::kit::trim_unicode_space(id));
  if (key.empty()) return std::nullopt;
  std::lock_guard guard(mutex_);
  load_locked();
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void LocalLatencyCache::store(const std::string& id, std::uint64_t latency_ms) {
  std::string key(qc::kit::trim_unicode_space(id));
  if (key.empty()) return;
  std::lock_guard guard(mutex_);
  load_locked();
  entries_[key] = latency_ms;
  // The file is rewritten while the mutex is held, so concurrent stores cannot interleave their
  // writes.
  if (file_) save_local_latency_cache(*file_, entries_);
}

void LocalLatencyCache::remove(const std::optional<std::string>& id) {
  if (!id) return;
  std::string key(qc::kit::trim_unicode_space(*id));
  if (key.empty()) return;
  std::lock_guard guard(mutex_);
  load_locked();
  if (entries_.erase(key) == 0) return;
  if (file_) save_local_latency_cache(*file_, entries_);
}

std::map<std::string, std::uint64_t> LocalLatencyCache::snapshot() {
  std::lock_guard guard(mutex_);
  load_locked();
  return entries_;
}

LocalLatencyCache& local_latency_cache() {
  // Function-local static: built once, thread-safely, on first call; the directory is looked up
  // only on the cache's first use.
  static LocalLatencyCache cache([]() -> std::optional<std::filesystem::path> {
    auto dir = app_support_dir();
    if (!dir.ok()) return std::nullopt;
    return dir.dir / "local-latencies.json";
  });
  return cache;
}

void save_local_latency_cache(const std::filesystem::path& file, const std::map<std::string, std::uint64_t>& map) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [id, latency] : map) document[id] = latency;
  (void)write_file_atomically(file, document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

}  // namespace qv::app::lines
