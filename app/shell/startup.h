// The process entry of the desktop application: the single-instance check,
// the start-up steps in their fixed order (client files, HTTP client, session
// restored from the credential store before any command can run, shared
// state), the application context on its 8 MiB thread, then the event loop.
#pragma once

#include <functional>
#include <optional>

#include "app/backend/http/service_client.h"
#include "app/backend/daemon/service_controller.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace qv::shell {

// What only the test-build executable (app/shell/automation) sets: the
// service and trust anchors, the daemon's paths, and WebDriver automation.
// The shipped executable runs with none of them.
struct TestBuildOverrides {
  std::optional<qv::app::http::ClientSettings> client;
  std::optional<qv::app::daemon::ServiceControllerOptions> helper;
  std::function<void(WebKitWebContext *, std::function<WebKitWebView *()> main_view)> automation;
};

// Flags: --background starts with the window hidden (start at login).
int run(int argc, char **argv, const TestBuildOverrides &overrides = {});

}  // namespace qv::shell
