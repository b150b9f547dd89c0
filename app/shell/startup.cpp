#include "app/shell/startup.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "app/backend/dispatch/dispatcher.h"
#include "app/backend/files/client_files.h"
#include "app/backend/daemon/quit_hold.h"
#include "app/backend/startup/startup.h"
#include "app/backend/state/app_state.h"
#include "app/shell/assets/asset_table.h"
#include "app/shell/context_thread.h"
#include "app/shell/failure_alert_dialog.h"
#include "app/shell/shell_app.h"
#include "app/shell/shell_config.h"

namespace qv::shell {

namespace {

bool has_flag(int argc, char **argv, const char *flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}

// The application context: the embedded table must be usable and hold the
// document before any window can show it.
void create_application_context() {
  AssetTable table = AssetTable::embedded();
  if (!table.well_formed()) throw std::runtime_error("embedded asset table is not sorted");
  const EmbeddedAsset *document = table.find("/index.html");
  if (!document) throw std::runtime_error("embedded asset table has no /index.html");
  if (!decompress_asset(*document)) throw std::runtime_error("embedded /index.html does not decompress");
}

// A connection configuration left by an earlier run is never reused.
void clear_persisted_runtime_config() {
  auto support = qv::app::app_support_dir();
  if (!support.ok()) return;
  std::error_code ignored;
  std::filesystem::remove(support.dir / "config.json", ignored);
}

// Started at login: the output goes to the two autostart logs in the
// application-support directory (there is no terminal to see it).
void redirect_output_to_autostart_logs() {
  auto support = qv::app::app_support_dir();
  if (!support.ok()) return;
  const std::pair<const char *, int> logs[] = {{"autostart.out.log", STDOUT_FILENO}, {"autostart.err.log", STDERR_FILENO}};
  for (const auto &[name, target] : logs) {
    int fd = ::open((support.dir / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    dup2(fd, target);
    close(fd);
  }
}

ShellOptions shell_options(bool background, const TestBuildOverrides &overrides) {
  ShellOptions options;
  options.start_hidden = background;
  options.automation = overrides.automation;
#ifdef QV_SHELL_DEV_SERVER
  options.start_uri = std::string(kDevServerOrigin) + "/";
  options.allowed_origins = {kDevServerOrigin};
#endif
  return options;
}

}  // namespace

int run(int argc, char **argv, const TestBuildOverrides &overrides) {
  const bool background = has_flag(argc, argv, "--background");
  g_set_prgname("quorvelin");
  g_set_application_name(kProductName);

  std::unique_ptr<qv::app::Dispatcher> dispatcher;
  ShellHooks hooks;
  hooks.log = [](const std::string &line) { qv::app::append_client_log(line); };
  // The quit hold: the tunnel is stopped before the process ends, whether the
  // quit comes as a question (tray, window, desktop, signals) or as an exit
  // request of the event loop.
  hooks.install_quit_handler = [](qv::app::AppHandle &app) { return qv::app::daemon::install_quit_handler(app); };
  hooks.exit_requested = [](qv::app::AppHandle &app, int) { return qv::app::daemon::exit_requested(app); };
  ShellApp shell(shell_options(background, overrides),
                 [&dispatcher](BridgeCall call, ReplyFn reply) {
                   auto done = [reply = std::move(reply)](qv::app::InvokeOutcome outcome) {
                     reply({!outcome.resolved, std::move(outcome.text)});
                   };
                   if (call.bytes_payload) {
                     dispatcher->invoke_with_bytes(call.command, std::move(done));
                   } else {
                     dispatcher->invoke(call.command, call.args_json, std::move(done), qv::app::KeyOrder::kDrop);
                   }
                 },
                 hooks);

  // A second launch only brings the running instance's window forward (a
  // second launch at login, with --background, leaves it as it is).
  if (!shell.claim_primary(!background)) return 0;
  if (background) redirect_output_to_autostart_logs();

  if (overrides.helper) {
    qv::app::daemon::use_service_controller(std::make_shared<qv::app::daemon::ServiceController>(*overrides.helper));
  }
  clear_persisted_runtime_config();
  // Boot line, shared HTTP client, session from "session.json" with its token
  // restored from the secret stores: all before any command can run.
  qv::app::StartedBackEnd backend =
      qv::app::start_back_end(overrides.client ? *overrides.client : qv::app::http::default_client_settings());
  if (!backend.state) {
    std::cerr << backend.error << "\n";
    return 1;
  }

  std::string fault;
  switch (run_on_context_thread(create_application_context, &fault)) {
    case ContextThreadOutcome::kDone:
      break;
    case ContextThreadOutcome::kThreadNotStarted:
      std::cerr << "unable to create thread with 8MiB stack\n";
      return 1;
    case ContextThreadOutcome::kFaulted:
      std::cerr << "quorvelin: the generated application context failed during creation: " << fault << "\n";
      return kContextFaultExitStatus;
  }

  qv::app::daemon::service_controller()->set_alerts(std::make_shared<FailureAlertDialog>(shell));
  dispatcher = std::make_unique<qv::app::Dispatcher>(*backend.state, shell);
  int status = shell.run();
  dispatcher.reset();  // waits for running task commands
  return status;
}

}  // namespace qv::shell
