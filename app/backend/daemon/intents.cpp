/*
 * A process-wide atomic counter hands out increasing intents starting at 1, and the newest intent
 * is the one drawn last.
 */
#include "app/backend/daemon/intents.h"

#include <atomic>

namespace qv::app::daemon {
namespace {

std::atomic<std::uint64_t> g_intent{0};

}  // namespace

helper::Intent next_intent() { return {g_intent.fetch_add(1) + 1}; }

helper::Intent latest_intent() { return {g_intent.load(std::memory_order_acquire)}; }

bool intent_current(helper::Intent intent) { return g_intent.load(std::memory_order_acquire) == intent.value; }

}  // namespace qv::app::daemon
