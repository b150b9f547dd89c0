// What the page learns of the desktop before its own script runs: the
// toolkit's double-click interval, so that a double click on one of its
// buttons counts as one click. The page reads
// `window.quorvelinDesktop.doubleClickMs` and takes 400 ms when it is missing
// (a browser, the page's tests).
#pragma once

#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace qv::shell {

// The script that states the facts: `window.quorvelinDesktop`, a frozen
// object, defined so that a later statement replaces it. The interval is
// clamped to 0..10000 ms.
std::string desktop_facts_script(int double_click_ms);

// States the facts to every document `view` loads from now on, and states
// them again (to the shown document too) whenever the desktop's setting
// changes. Call before the first load.
void install_desktop_facts(WebKitWebView *view);

}  // namespace qv::shell
