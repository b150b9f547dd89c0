/*
 * Keeps a process-wide table of cancellation tokens keyed by numeric id, behind one mutex.
 * new_start_cancellation issues the next id with a fresh token; cancel_start and
 * find_start_cancellation look it up, and release_start_cancellation removes it. An id that was
 * never issued or is already released is unknown: cancel returns false and find returns nothing.
 */
#include "registry/cancellations.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace qc::registry {
namespace {

struct CancellationTable {
  std::mutex lock;
  std::unordered_map<std::uint64_t, contract::CancellationToken> tokens;
};

// Created on first use and never torn down, so late callers on other threads
// during process exit still find it.
CancellationTable& table() {
  static auto* instance = new CancellationTable;
  return *instance;
}

std::atomic<std::uint64_t> next_id{1};

}  // namespace

std::uint64_t new_start_cancellation() {
  // Ids start at 1; if the counter wraps, 0 is replaced by 1, and insert_or_assign then overwrites
  // whatever token 1 held.
  std::uint64_t n = next_id.fetch_add(1);
  std::uint64_t id = n == 0 ? 1 : n;
  auto& t = table();
  std::lock_guard guard(t.lock);
  t.tokens.insert_or_assign(id, contract::CancellationToken{});
  return id;
}

bool cancel_start(std::uint64_t id) {
  auto& t = table();
  std::lock_guard guard(t.lock);
  auto found = t.tokens.find(id);
  if (found == t.tokens.end()) return false;
  found->second.cancel();
  return true;
}

void release_start_cancellation(std::uint64_t id) {
  auto& t = table();
  std::lock_guard guard(t.lock);
  t.tokens.erase(id);
}

std::optional<contract::CancellationToken> find_start_cancellation(std::uint64_t id) {
  auto& t = table();
  std::lock_guard guard(t.lock);
  auto found = t.tokens.find(id);
  if (found == t.tokens.end()) return std::nullopt;
  // The stored token is returned by value while the lock is still held.
  return found->second;
}

}  // namespace qc::registry
