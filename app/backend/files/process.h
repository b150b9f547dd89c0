#pragma once
// Running system programs without a shell: the program and its arguments go
// to the kernel as an argument vector, never as a command line. Every wait
// has a time limit; a child past it is killed.

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qv::app {

struct CaptureResult {
  bool ok = false;
  std::string text;  // captured text on success, the failure text otherwise
};

// Starts `program` (looked up in PATH when it has no slash) with `args`,
// stdin empty, environment and working directory inherited; captures stdout,
// or stderr when stdout is empty, decoded lossily and trimmed. Fails with
// "{program} 执行失败：{error}" when it cannot start, "{program} 执行超时" past
// `time_limit`, and the captured text (or "{program} 返回失败") when it exits
// other than 0.
CaptureResult run_capture(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds time_limit = std::chrono::seconds(30));

// Starts `program` with `args` and leaves it running (a thread reaps it),
// with this process's standard descriptors and no other.
// Returns empty on success, else the system's error text.
std::string spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Adds to `actions` that the child keeps only the descriptors they set up
// and 0, 1 and 2: whatever else this process holds open (a lock, a socket, a
// descriptor a library forgot to mark close-on-exec) stays with this process.
// Every program the application starts is started this way.
void pass_only_standard_descriptors(posix_spawn_file_actions_t* actions);

// Takes over a child that nobody waits for: it is reaped, without a thread,
// once it has ended (the next hand-over looks again); one still running when
// the application ends goes to the system's reaper.
void reap_later(pid_t pid);

}  // namespace qv::app
