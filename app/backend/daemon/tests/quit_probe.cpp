// A minimal application around the quit hold: a GLib main loop as the GUI
// thread, the quit handler installed from it, and SIGTERM/SIGINT/SIGHUP as
// quit questions, exactly as the shell wires them. It talks to the daemon
// named by QV_PROBE_SOCKET and prints "ready" and "window shown".
#include <glib.h>

#include <cstdio>
#include <cstdlib>

#include "app/backend/files/client_files.h"
#include "app/backend/daemon/quit_hold.h"
#include "app/backend/daemon/quit_delegate.h"
#include "app/backend/daemon/service_controller.h"

namespace {

GMainLoop* g_loop = nullptr;
int g_status = 1;

class ProbeApp : public qv::app::AppHandle {
 public:
  void request_exit(int code) override {
    g_status = code;
    g_main_loop_quit(g_loop);
  }
  void show_main_window() override {
    std::printf("window shown\n");
    std::fflush(stdout);
  }
};

}  // namespace

int main() {
  const char* socket = std::getenv("QV_PROBE_SOCKET");
  const char* installed = std::getenv("QV_PROBE_INSTALLED");
  const char* home = std::getenv("QV_PROBE_HOME");
  if (!socket || !installed || !home) return 2;
  qv::app::set_home_directory_for_tests(home);
  qv::app::daemon::ServiceControllerOptions options;
  options.client.socket_path = socket;
  options.installed_helper = installed;
  qv::app::daemon::use_service_controller(std::make_shared<qv::app::daemon::ServiceController>(options));

  g_loop = g_main_loop_new(nullptr, FALSE);
  ProbeApp app;
  auto watch = qv::app::daemon::watch_quit_signals(
      [](bool allow) {
        if (!allow) return;
        g_status = 0;
        g_main_loop_quit(g_loop);
      },
      [] { g_main_loop_quit(g_loop); });
  g_idle_add(+[](gpointer data) -> gboolean {
    if (auto installed = qv::app::daemon::install_quit_handler(*static_cast<ProbeApp*>(data)); !installed.ok()) {
      std::fprintf(stderr, "%s\n", installed.message().c_str());
      std::exit(3);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
  }, &app);
  g_main_loop_run(g_loop);
  qv::app::daemon::unwatch_quit_signals(watch);
  g_main_loop_unref(g_loop);
  std::_Exit(g_status);  // the controller's threads need no orderly end here
}
