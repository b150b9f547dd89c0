/*
 * Routes each page invocation along one of three paths chosen from the command table. Commands
 * that run at once execute on the caller, task commands are posted to the worker pool, and
 * asynchronous commands are bound on the caller and then spawned as coroutines on the
 * application's executor. Every path ends in outcome_of or fault_of, so the completion receives
 * either the response JSON or a rejection text and never an exception. The only shared state is
 * async_running_, the count of spawned coroutines whose completion has not yet finished.
 */
#include "app/backend/dispatch/dispatcher.h"

#include <boost/asio/co_spawn.hpp>

#include "app/backend/dispatch/command_table.h"
#include "app/backend/tasks/app_loop.h"

namespace qv::app {
namespace {

InvokeOutcome outcome_of(const CommandResult& result) {
  // A BridgeResponse resolves with its JSON text; the other alternative is read as a CommandError,
  // whose text becomes the rejection.
  if (const auto* r = std::get_if<BridgeResponse>(&result)) return {true, r->to_json()};
  return {false, std::get<CommandError>(result).text};
}

// A body must never take the process down; its fault rejects the call.
InvokeOutcome fault_of(std::string_view name, const std::exception& e) {
  // For example, name "login" and what() "boom" give "command login failed: boom".
  return {false, std::string("command ") + std::string(name) + " failed: " + e.what()};
}

InvokeOutcome run_guarded(std::string_view name, const Arguments& args, AppState& state, AppHandle& app) {
  try {
    return outcome_of(run_command(name, args, state, app));
  } catch (const ArgumentRejected& rejected) {
    return {false, rejected.text};
  } catch (const std::exception& e) {
    return fault_of(name, e);
  }
}

}  // namespace

Dispatcher::Dispatcher(AppState& state, AppHandle& app, size_t max_workers)
    : state_(state), app_(app), pool_(std::make_unique<WorkerPool>(max_workers)) {}

Dispatcher::~Dispatcher() {
  // The pool goes first; the wait below then keeps the mutex, condition variable and this pointer
  // alive until the last coroutine completion has decremented the counter.
  pool_.reset();
  std::unique_lock lock(async_mutex_);
  async_idle_.wait(lock, [this] { return async_running_ == 0; });
}

bool Dispatcher::is_command(std::string_view name) { return find_command(name) != nullptr; }

bool Dispatcher::runs_at_once(std::string_view name) {
  const auto* c = find_command(name);
  return c && c->runs == Runs::AtOnce;
}

void Dispatcher::invoke(std::string_view name, std::string_view args_json, InvokeCompletion done, KeyOrder order) {
  // Unknown names are answered before any parsing. Unparsable text does not reject the call here:
  // Arguments gets an empty ParsedJson, and the binding reports whatever it cannot take.
  if (!is_command(name)) {
    done({false, "Command " + std::string(name) + " not found"});
    return;
  }
  // The one reading of the page's text.
  auto parsed = parse_json_recording_repeats(args_json, order);
  // The shared pointer lets a posted task own the arguments after invoke has returned.
  auto args = std::make_shared<Arguments>(name, parsed ? std::move(*parsed) : ParsedJson{});
  start(name, std::move(args), std::move(done));
}

void Dispatcher::invoke_with_bytes(std::string_view name, InvokeCompletion done) {
  if (!is_command(name)) {
    done({false, "Command " + std::string(name) + " not found"});
    return;
  }
  start(name, std::make_shared<Arguments>(Arguments::bytes_payload(name)), std::move(done));
}

void Dispatcher::start(std::string_view name, std::shared_ptr<Arguments> args, InvokeCompletion done) {
  // find_command cannot return null here, because both callers have already checked is_command.
  if (find_command(name)->runs == Runs::Async) return start_async(name, *args, std::move(done));
  if (runs_at_once(name)) {
    done(run_guarded(name, *args, state_, app_));
    return;
  }
  // The name is copied into a std::string because the caller's string_view need not outlive the
  // posted task.
  pool_->post([this, command = std::string(name), args = std::move(args), done = std::move(done)] {
    done(run_guarded(command, *args, state_, app_));
  });
}

void Dispatcher::start_async(std::string_view name, const Arguments& args, InvokeCompletion done) {
  std::optional<Invocation> invocation;
  try {
    invocation.emplace(bind_command(name, args, state_, app_));
  } catch (const ArgumentRejected& rejected) {
    return done({false, rejected.text});
  } catch (const std::exception& e) {
    return done(fault_of(name, e));
  }
  // A plain body has already run inside bind_command, so its result completes at once and no
  // coroutine is counted.
  if (auto* result = std::get_if<CommandResult>(&*invocation)) return done(outcome_of(*result));
  {
    std::lock_guard lock(async_mutex_);
    // The counter is raised before co_spawn, so the destructor cannot miss a coroutine that is
    // about to start.
    ++async_running_;
  }
  boost::asio::co_spawn(app_executor(), std::get<boost::asio::awaitable<CommandResult>>(std::move(*invocation)),
                        [this, command = std::string(name), done = std::move(done)](std::exception_ptr fault,
                                                                                     CommandResult result) {
                          InvokeOutcome outcome;
                          try {
                            // A coroutine fault is rethrown so that it gets the same texts as a
                            // synchronous fault; a non-standard exception gets the plain "command
                            // login failed" form.
                            if (fault) std::rethrow_exception(fault);
                            outcome = outcome_of(result);
                          } catch (const std::exception& e) {
                            outcome = fault_of(command, e);
                          } catch (...) {
                            outcome = {false, "command " + command + " failed"};
                          }
                          done(std::move(outcome));
                          // done runs before the counter falls, so the destructor cannot return
                          // while a completion is still running.
                          std::lock_guard lock(async_mutex_);
                          --async_running_;
                          async_idle_.notify_all();
                        });
}

}  // namespace qv::app
