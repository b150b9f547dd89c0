/*
 * Runs a GTK/WebKit web view from test code on the default main context. spin_until dispatches
 * pending events until a condition holds or a deadline passes, and each asynchronous call here
 * (JavaScript, page load, snapshot) gives its callback a flag on the caller's stack and spins
 * until that flag is set. Because run_js's and save_snapshot's callbacks write into the caller's
 * stack, those two keep spinning until the callback has run, even past their deadline.
 */
#include "web_view_driver.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

#include "gui_session.h"

namespace qv::shell::testing {

bool spin_until(const std::function<bool()> &condition, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the deadline, so one that already holds returns true even with
  // a zero timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A non-blocking iteration returns FALSE when nothing was dispatched; the 2 ms sleep then
    // avoids a busy loop while the deadline is still checked often.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void spin_for(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The extra 1000 ms keeps the outer deadline from ending the spin before `until`, and events
  // keep being dispatched during the wait.
  spin_until([&] { return std::chrono::steady_clock::now() > until; }, ms + 1000);
}

namespace {

struct JsWait {
  bool done = false;
  JsOutcome outcome;
};

void js_finished(GObject *source, GAsyncResult *result, gpointer data) {
  auto *wait = static_cast<JsWait *>(data);
  GError *error = nullptr;
  JSCValue *value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    wait->outcome.ok = false;
    wait->outcome.error = error ? error->message : "unknown";
    g_clear_error(&error);
  } else {
    // An undefined result, or no JSON text, gives a null json value; text that fails to parse
    // gives a discarded value, since parse is asked not to throw.
    char *json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    wait->outcome.ok = true;
    wait->outcome.value = json ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json();
    g_free(json);
    g_object_unref(value);
  }
  wait->done = true;
}

}  // namespace

JsOutcome run_js(WebKitWebView *view, const std::string &body, int timeout_ms) {
  JsWait wait;
  // The null arguments mean no argument dictionary, default world, no source URI and no
  // cancellable.
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, js_finished, &wait);
  if (!spin_until([&] { return wait.done; }, timeout_ms)) {
    // The callback still refers to `wait`: keep spinning until it lands.
    spin_until([&] { return wait.done; }, 600000);
    wait.outcome.ok = false;
    wait.outcome.error = "timed out";
  }
  return wait.outcome;
}

bool load_and_wait(WebKitWebView *view, const std::string &uri, int timeout_ms) {
  bool finished = false;
  // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK.
  gulong id = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView *, WebKitLoadEvent e, gpointer d) {
                                 if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool *>(d) = true;
                               }),
                               &finished);
  webkit_web_view_load_uri(view, uri.c_str());
  bool ok = spin_until([&] { return finished; }, timeout_ms);
  // The handler holds a pointer to `finished` on this stack, so it is disconnected before
  // returning; after a time-out a later FINISHED would otherwise write to a dead local.
  g_signal_handler_disconnect(view, id);
  return ok;
}

std::string save_snapshot(WebKitWebView *view, const std::string &name) {
  struct Wait {
    bool done = false;
    cairo_surface_t *surface = nullptr;
  } wait;
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               +[](GObject *source, GAsyncResult *result, gpointer data) {
                                 auto *w = static_cast<Wait *>(data);
                                 w->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                                 w->done = true;
                               },
                               &wait);
  // The wait is long and unconditional because the callback writes into `wait`.
  spin_until([&] { return wait.done; }, 600000);
  if (!wait.surface) return "";
  std::string path = GuiSession::artifact_dir() + "/" + name + ".png";
  cairo_status_t status = cairo_surface_write_to_png(wait.surface, path.c_str());
  cairo_surface_destroy(wait.surface);
  return status == CAIRO_STATUS_SUCCESS ? path : "";
}

}  // namespace qv::shell::testing
