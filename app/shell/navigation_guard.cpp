/*
 * Restricts a web view to a list of origins. A decide-policy handler owns a heap copy of the list,
 * freed together with the signal connection. It lets through only navigations whose URL matches an
 * origin by prefix and boundary, and it refuses every new-window request.
 */
#include "app/shell/navigation_guard.h"

#include <webkit2/webkit2.h>

namespace qv::shell {

bool uri_has_origin(std::string_view uri, const std::vector<std::string> &origins) {
  for (const auto &origin : origins) {
    if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) continue;
    if (uri.size() == origin.size() || uri[origin.size()] == '/') return true;
  }
  return false;
}

namespace {

gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default handling
  }
  const auto *origins = static_cast<const std::vector<std::string> *>(data);
  WebKitNavigationAction *action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest *request = webkit_navigation_action_get_request(action);
  const char *uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // New-window actions are ignored even when they target an allowed origin, and a request without
  // a URI is refused too.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && uri_has_origin(uri, *origins)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

}  // namespace

void install_navigation_guard(WebKitWebView *view, std::vector<std::string> origins) {
  auto *owned = new std::vector<std::string>(std::move(origins));
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), owned,
                        [](gpointer p, GClosure *) { delete static_cast<std::vector<std::string> *>(p); },
                        GConnectFlags(0));
}

}  // namespace qv::shell
