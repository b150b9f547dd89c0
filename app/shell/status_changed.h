// Tells the page that the connection's state changed, so that it shows the
// new state before a native window covers it (the failure alert).
//
// The contract with the page: the shell evaluates a fixed script in the view
// that dispatches the event `kStatusChangedEvent` on `window`, a CustomEvent
// whose `detail.taken` is an empty array. A page that listens polls the
// status at once and pushes into `taken` a promise that settles once it shows
// what the poll found. The shell waits for those promises. Nothing from
// outside ever goes into the script's text.
#pragma once

#include <functional>

typedef struct _WebKitWebView WebKitWebView;

namespace qv::shell {

// The event's name, from the one file the page takes it from too
// (web-ui/src/bridge/shellEvents.json, written into the shell by its build).
extern const char kStatusChangedEvent[];

// Tells `view`'s page; `then` runs on the GUI thread once the page shows the
// new state, or when it does not answer (no listener, a failed script, or
// nothing within `answer_ms`). Call on the GUI thread.
inline constexpr unsigned kPageAnswerMs = 2000;
void tell_page_status_changed(WebKitWebView *view, std::function<void()> then, unsigned answer_ms = kPageAnswerMs);

}  // namespace qv::shell
