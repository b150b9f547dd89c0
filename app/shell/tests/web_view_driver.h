// Drives a real web view from a test: spins the GTK main loop until a
// condition holds (bounded), runs page JavaScript (promises awaited) and
// saves snapshots as PNG artefacts.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

typedef struct _WebKitWebView WebKitWebView;

namespace qv::shell::testing {

bool spin_until(const std::function<bool()> &condition, int timeout_ms = 120000);
void spin_for(int ms);

struct JsOutcome {
  bool ok = false;          // false: the script threw / the promise rejected
  nlohmann::json value;     // result as JSON (ok)
  std::string error;        // the rejection text (not ok)
};

// `body` is the body of an async function: `return await …;`.
JsOutcome run_js(WebKitWebView *view, const std::string &body, int timeout_ms = 120000);

// Loads `uri` and waits for WEBKIT_LOAD_FINISHED.
bool load_and_wait(WebKitWebView *view, const std::string &uri, int timeout_ms = 120000);

// Snapshot of the visible view into <artifacts>/<name>.png; returns the path ("" on failure).
std::string save_snapshot(WebKitWebView *view, const std::string &name);

}  // namespace qv::shell::testing
