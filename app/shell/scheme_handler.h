// Serves the embedded web interface under quorvelin://app/. The scheme is
// registered secure and CORS-enabled; HTML documents carry a
// Content-Security-Policy that admits only our own origin and the document's
// own inline scripts (by hash).
#pragma once

#include <string>
#include <string_view>

#include "app/shell/assets/asset_table.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace qv::shell {

struct AssetResponse {
  int status = 404;
  std::string mime_type = "text/plain";
  std::string body;
  std::string content_security_policy;  // empty: no header
};

// What the scheme answers for `uri` (pure; no GTK). "/" means "/index.html";
// the query and fragment are ignored; another host, an undecodable path or a
// path not in the table answers 404; a corrupt stored stream answers 500.
AssetResponse resolve_asset_request(const AssetTable &table, std::string_view uri);

// The policy sent with a document whose inline scripts hash to `script_hashes`.
std::string content_security_policy(std::string_view script_hashes);

// Registers the scheme on `context`; `table` must outlive it.
void register_asset_scheme(WebKitWebContext *context, const AssetTable *table);

}  // namespace qv::shell
