#pragma once
// Running system programs without a shell: the program and its arguments go
// to the kernel as an argument vector, never as a command line. Every wait
// has a time limit; a child past it is killed.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qv::app {

// One of a child's descriptors 0, 1 and 2: this process's own, /dev/null, or
// a descriptor of this process (a pipe end) put in its place.
class ChildStream {
 public:
  static ChildStream inherited() { return ChildStream(kInherited); }
  static ChildStream null() { return ChildStream(kNull); }
  static ChildStream from(int fd) { return ChildStream(fd); }

  bool is_inherited() const { return fd_ == kInherited; }
  bool is_null() const { return fd_ == kNull; }
  int fd() const { return fd_; }  // the descriptor put in place, when neither of the above

 private:
  static constexpr int kInherited = -1;
  static constexpr int kNull = -2;
  explicit ChildStream(int fd) : fd_(fd) {}
  int fd_;
};

struct ProgramStart {
  std::string program{};
  std::vector<std::string> args{};
  ChildStream in = ChildStream::inherited();
  ChildStream out = ChildStream::inherited();
  ChildStream err = ChildStream::inherited();
  // Whether a `program` without a slash is looked up in PATH; otherwise
  // `program` is the path itself.
  bool search_path = true;
};

struct StartedProgram {
  pid_t pid = -1;
  int error = 0;  // errno why it could not start; 0 once started
};

// Starts a program, `program` as its argv[0], environment and working
// directory inherited. The child gets 0, 1 and 2 as `start` says and no other
// descriptor of this process: whatever else this process holds open (a lock,
// a socket, a descriptor a library forgot to mark close-on-exec) stays with
// this process. Every signal has its own action in it and none is blocked,
// however this process was started (a hang-up ignored under nohup would
// otherwise reach the child ignored, where a shell cannot even trap it).
// Every program the application starts is started here; the caller waits for
// the child or hands it to reap_later.
StartedProgram start_program(const ProgramStart& start);

// The same for a child forked by hand (one that changes its user or session
// first), called right before its exec: every descriptor from 3 up closes at
// the exec (until then a pipe that reports a failed exec still works), every
// signal has its own action, nothing is blocked. Safe between fork and exec.
void start_as_start_program_does();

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

// Starts `program` with `args` and leaves it running (reap_later reaps it),
// with this process's standard descriptors and no other.
// Returns empty on success, else the system's error text.
std::string spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Takes over a child that nobody waits for: it is reaped, without a thread,
// once it has ended (the next hand-over looks again); one still running when
// the application ends goes to the system's reaper.
void reap_later(pid_t pid);

}  // namespace qv::app
