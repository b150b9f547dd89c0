// Creates the application context (the embedded asset table checked, the
// icons decoded) on one extra thread with an 8 MiB stack, and joins it.
#pragma once

#include <functional>
#include <string>

namespace qv::shell {

inline constexpr unsigned long kContextStackBytes = 8ul * 1024 * 1024;
inline constexpr int kContextFaultExitStatus = 101;

enum class ContextThreadOutcome { kDone, kThreadNotStarted, kFaulted };

// Runs `create` on a thread with an 8 MiB stack and waits for it. A thrown
// exception counts as a fault (its text goes to `fault_text`).
ContextThreadOutcome run_on_context_thread(const std::function<void()> &create, std::string *fault_text);

}  // namespace qv::shell
