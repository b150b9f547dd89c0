#pragma once
// The command dispatcher the shell calls for every page invocation: a
// command name and the argument object's JSON text in; one BridgeResponse
// (as its JSON text) or one rejection text out, through a completion that is
// called exactly once. Commands that run at once complete on the calling
// thread before invoke returns; task commands complete on a pool thread (the
// shell hops the answer back to its own loop). Unknown names complete at once
// with "Command {} not found".

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/backend/bridge/command_result.h"
#include "app/backend/dispatch/arguments.h"
#include "app/backend/tasks/worker_pool.h"
#include "app/backend/state/app_handle.h"
#include "app/backend/state/app_state.h"

namespace qv::app {

struct InvokeOutcome {
  bool resolved = false;  // true: `text` is the BridgeResponse JSON; false: the rejection text
  std::string text;
};

using InvokeCompletion = std::function<void(InvokeOutcome)>;

class Dispatcher {
 public:
  Dispatcher(AppState& state, AppHandle& app, size_t max_workers = 64);
  ~Dispatcher();  // waits for running task commands

  void invoke(std::string_view name, std::string_view args_json, InvokeCompletion done);
  // The page sent raw bytes instead of an argument object.
  void invoke_with_bytes(std::string_view name, InvokeCompletion done);

  static bool is_command(std::string_view name);
  static bool runs_at_once(std::string_view name);

 private:
  void start(std::string_view name, std::shared_ptr<Arguments> args, InvokeCompletion done);

  AppState& state_;
  AppHandle& app_;
  std::unique_ptr<WorkerPool> pool_;
};

// Binds the arguments of `name` and runs its body on this thread. Throws
// ArgumentRejected when an argument cannot be taken. `name` must be a command.
CommandResult run_command(std::string_view name, const Arguments& args, AppState& state, AppHandle& app);

}  // namespace qv::app
