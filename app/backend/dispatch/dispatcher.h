#pragma once
// The command dispatcher the shell calls for every page invocation: a
// command name and the argument object's JSON text in; one BridgeResponse
// (as its JSON text) or one rejection text out, through a completion that is
// called exactly once. Commands that run at once complete on the calling
// thread before invoke returns; task commands complete on a pool thread;
// asynchronous commands take their arguments on the calling thread and
// complete on the application's loop once the daemon answered (the shell hops
// every answer back to its own loop). Unknown names complete at once with
// "Command {} not found".

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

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
  ~Dispatcher();  // waits for running task and asynchronous commands

  // `order` kKeep reads a record's keys in the order the text has them, so the
  // first fault named is the first one written; kDrop reads them in their
  // sorted order, for text whose order says nothing (the shell's: WebKit's
  // message transport does not keep the page's order).
  void invoke(std::string_view name, std::string_view args_json, InvokeCompletion done,
              KeyOrder order = KeyOrder::kKeep);
  // The page sent raw bytes instead of an argument object.
  void invoke_with_bytes(std::string_view name, InvokeCompletion done);

  static bool is_command(std::string_view name);
  static bool runs_at_once(std::string_view name);

 private:
  void start(std::string_view name, std::shared_ptr<Arguments> args, InvokeCompletion done);
  void start_async(std::string_view name, const Arguments& args, InvokeCompletion done);

  AppState& state_;
  AppHandle& app_;
  std::unique_ptr<WorkerPool> pool_;
  std::mutex async_mutex_;
  std::condition_variable async_idle_;
  size_t async_running_ = 0;  // guarded by async_mutex_
};

// A command's body with its arguments taken: its answer, or the coroutine
// that will give it.
using Invocation = std::variant<CommandResult, boost::asio::awaitable<CommandResult>>;

// Binds the arguments of `name` (throws ArgumentRejected when one cannot be
// taken) and runs a plain body at once; a coroutine is returned unstarted.
// `name` must be a command.
Invocation bind_command(std::string_view name, const Arguments& args, AppState& state, AppHandle& app);

// bind_command and the answer, waiting here for a coroutine (never call it on
// the application's loop).
CommandResult run_command(std::string_view name, const Arguments& args, AppState& state, AppHandle& app);

}  // namespace qv::app
