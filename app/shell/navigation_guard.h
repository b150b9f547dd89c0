// Keeps the web view on the application's own origin: navigations and new
// windows to anything else are refused (external links go through the
// open_external_url command instead).
#pragma once

#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace qv::shell {

// True when `uri` lies under one of `origins` ("scheme://host[:port]"): the
// origin followed by "/" or the end of the text; nothing else matches, so
// "quorvelin://app.evil/" or "quorvelin://app@x/" never pass for "quorvelin://app".
bool uri_has_origin(std::string_view uri, const std::vector<std::string> &origins);

// Installs the refusal on `view`; `origins` is copied.
void install_navigation_guard(WebKitWebView *view, std::vector<std::string> origins);

}  // namespace qv::shell
