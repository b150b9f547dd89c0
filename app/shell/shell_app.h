// The running desktop application around the back end: one GtkApplication
// (single instance on the session bus), the window "main", the tray icon and
// the exit gate. It is the AppHandle that command bodies use to bring the
// window forward or to end the process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/backend/state/app_handle.h"
#include "app/core/result.h"
#include "app/shell/command_bridge.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace qv::shell {

class MainWindow;
class TrayItem;

struct ShellHooks {
  // First step of the setup hook: installs the quit handler. An error text
  // ends start-up. Default: nothing to install.
  std::function<quorvelin_core::Result<void>(qv::app::AppHandle &)> install_quit_handler;
  // The exit gate: called on the main thread for every exit request. Return
  // true to let the exit through now; false holds it (the holder later calls
  // request_exit again, which must then be let through). Default: let through.
  std::function<bool(qv::app::AppHandle &, int code)> exit_requested;
  // Client-log lines ("page load label=… event=… url=…").
  std::function<void(const std::string &)> log;
};

struct ShellOptions {
  bool start_hidden = false;  // --background
  std::string start_uri;
  std::vector<std::string> allowed_origins;
  // Set only by the test-build executable (app/shell/automation); the shipped
  // one has no way to: prepares the web context for WebDriver before the
  // window exists, which then gets a view a WebDriver session may drive.
  std::function<void(WebKitWebContext *, std::function<WebKitWebView *()> main_view)> automation;
};

class ShellApp : public qv::app::AppHandle {
 public:
  ShellApp(ShellOptions options, CommandInvoker invoker, ShellHooks hooks);
  ~ShellApp() override;

  // Claims the application id on the session bus. Returns false when another
  // instance already runs: that instance has then been asked to show its
  // window (unless `activate_remote` is false), and this process should end.
  bool claim_primary(bool activate_remote);

  // Runs the event loop until the application exits; returns the exit status.
  // The window "main" is created when the loop is ready, then the setup hook
  // runs (quit handler, tray icon). A failing setup hook ends with status 1.
  int run();

  // AppHandle: both are safe from any thread (they hop to the main thread).
  void request_exit(int code) override;
  void show_main_window() override;

  MainWindow *window() const { return window_.get(); }
  TrayItem *tray() const { return tray_.get(); }

 private:
  void on_activate();
  bool setup();
  void exit_on_main(int code);
  // The held quit question was answered "quit": ends without the exit gate.
  void quit_now();
  // The user's "Quit": the held quit question, or a plain exit request while
  // no quit handler is installed.
  void ask_quit();

  ShellOptions options_;
  ShellHooks hooks_;
  GtkApplication *app_ = nullptr;
  std::unique_ptr<CommandBridge> bridge_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<TrayItem> tray_;
  bool activated_once_ = false;
  int exit_status_ = 0;
  bool setup_failed_ = false;
};

}  // namespace qv::shell
