#include "app/backend/dispatch/dispatcher.h"

#include "app/backend/dispatch/command_table.h"

namespace qv::app {
namespace {

InvokeOutcome outcome_of(const CommandResult& result) {
  if (const auto* r = std::get_if<BridgeResponse>(&result)) return {true, r->to_json()};
  return {false, std::get<CommandError>(result).text};
}

InvokeOutcome run_guarded(std::string_view name, const Arguments& args, AppState& state, AppHandle& app) {
  try {
    return outcome_of(run_command(name, args, state, app));
  } catch (const ArgumentRejected& rejected) {
    return {false, rejected.text};
  } catch (const std::exception& e) {
    // A body must never take the process down; its fault rejects the call.
    return {false, std::string("command ") + std::string(name) + " failed: " + e.what()};
  }
}

}  // namespace

Dispatcher::Dispatcher(AppState& state, AppHandle& app, size_t max_workers)
    : state_(state), app_(app), pool_(std::make_unique<WorkerPool>(max_workers)) {}

Dispatcher::~Dispatcher() { pool_.reset(); }

bool Dispatcher::is_command(std::string_view name) { return find_command(name) != nullptr; }

bool Dispatcher::runs_at_once(std::string_view name) {
  const auto* c = find_command(name);
  return c && c->runs == Runs::AtOnce;
}

void Dispatcher::invoke(std::string_view name, std::string_view args_json, InvokeCompletion done) {
  if (!is_command(name)) {
    done({false, "Command " + std::string(name) + " not found"});
    return;
  }
  // Records are read key by key as the page wrote them, so the first fault named is the first one sent.
  auto parsed = parse_json_recording_repeats(args_json, KeyOrder::kKeep);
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
  if (runs_at_once(name)) {
    done(run_guarded(name, *args, state_, app_));
    return;
  }
  pool_->post([this, command = std::string(name), args = std::move(args), done = std::move(done)] {
    done(run_guarded(command, *args, state_, app_));
  });
}

}  // namespace qv::app
