/*
 * Runs a fixed script in the page that fires the status event and waits for the promises its
 * listeners push, then calls the caller's continuation exactly once. A heap Telling object is
 * shared by a GLib time-out and the async script callback; whichever arrives first runs the
 * continuation, and the object is freed once both have let go of it.
 */
#include "app/shell/status_changed.h"

#include <webkit2/webkit2.h>

#include <string>

namespace qv::shell {

namespace {

// Runs `then` once, at the page's answer or at the time-out, whichever
// comes first; the later of the two only drops its reference.
struct Telling {
  std::function<void()> then;
  guint timer = 0;
  // The time-out and the script callback each hold one; the callback also drops the time-out's
  // reference when it cancels that time-out.
  int references = 2;

  void done() {
    if (then) {
      auto run = std::move(then);
      then = nullptr;
      run();
    }
    if (--references == 0) delete this;
  }
};

std::string script() {
  return std::string("const taken = [];\n"
                     "window.dispatchEvent(new CustomEvent('") +
         kStatusChangedEvent +
         "', {detail: {taken}}));\n"
         "return Promise.allSettled(taken).then(() => true);";
}

}  // namespace

void tell_page_status_changed(WebKitWebView *view, std::function<void()> then, unsigned answer_ms) {
  auto *telling = new Telling{std::move(then)};
  telling->timer = g_timeout_add(answer_ms, +[](gpointer data) -> gboolean {
    auto *told = static_cast<Telling *>(data);
    told->timer = 0;
    told->done();
    return G_SOURCE_REMOVE;
  }, telling);
  const std::string body = script();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject *source, GAsyncResult *result, gpointer data) {
        if (JSCValue *value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                     nullptr)) {
          g_object_unref(value);
        }
        auto *told = static_cast<Telling *>(data);
        // A nonzero timer means the time-out has not fired yet; it is removed here so it cannot
        // touch the object after it is freed.
        if (told->timer) {
          g_source_remove(told->timer);
          told->timer = 0;
          told->references--;  // the time-out's reference, never to run now
        }
        told->done();
      },
      telling);
}

}  // namespace qv::shell
