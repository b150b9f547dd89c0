/*
 * Keeps one process-wide log sink and a minimum level. log copies the sink's shared pointer under
 * the mutex and calls it unlocked, so a sink replaced meanwhile still finishes its line. Atomics
 * let a disabled level return without locking.
 */
#include "pktstack/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace qc::pktstack {

namespace {
std::mutex g_mutex;
std::shared_ptr<const LogSink> g_sink;
std::atomic<int> g_min{int(LogLevel::Debug)};
std::atomic<bool> g_has_sink{false};
}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  g_has_sink = g_sink != nullptr;
}

void set_log_level(LogLevel minimum) { g_min = int(minimum); }

bool log_enabled(LogLevel level) { return g_has_sink && int(level) >= g_min; }

void log(LogLevel level, std::string_view line) {
  if (!log_enabled(level)) return;
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) (*sink)(level, line);
}

}  // namespace qc::pktstack
