// Keys typed before a mouse press reach the page before the press acts.
//
// WebKit hands key events to the page one at a time, each once the page has
// taken the one before, while a mouse press travels beside them: a click can
// reach the page before keys typed earlier. So the shell counts the key
// presses it hands to the view and, at each mouse button press, notes that
// count; the page counts the key presses it receives (a listener this file
// installs before the page's own script: `window.quorvelinKeys.seen`). A
// control that reads a field on a click asks the handler `quorvelinKeys` for
// the count at the last press and waits, bounded, until its own count has
// reached it (web-ui/src/lib/keysBeforePress.ts). Both counts start again
// with every document the view shows.
#pragma once

#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace qv::shell {

// The document-start script that counts the key presses the page receives.
std::string key_count_script();

// Counts key presses and notes the count at each button press on `view`,
// states the counting script to every document it loads, and answers the
// page's question (from `origins` only). Call before the first load.
void install_key_order(WebKitWebView *view, const std::vector<std::string> &origins);

}  // namespace qv::shell
