/*
 * Serves the embedded assets under a custom URI scheme. resolve_asset_request parses the URL,
 * checks scheme and host, maps the root to index.html, looks the path up and decompresses the
 * asset. The WebKit callback turns that answer into a response with no-store and nosniff headers,
 * plus a Content-Security-Policy for HTML only. The table passed to register_asset_scheme must
 * outlive the context, because the callback keeps only its pointer.
 */
#include "app/shell/scheme_handler.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "app/shell/shell_config.h"

namespace qv::shell {

// Example: hashes "'sha256-A'" give script-src 'self' 'sha256-A'; an empty string leaves just
// 'self'.
std::string content_security_policy(std::string_view script_hashes) {
  std::string scripts = "'self'";
  if (!script_hashes.empty()) {
    scripts += ' ';
    scripts += script_hashes;
  }
  // Inline styles stay allowed: the page's animation and layout code sets
  // style attributes. Images may be remote https (the payment QR code).
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:;"
         " connect-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none';"
         " frame-ancestors 'none'; form-action 'none'";
}

AssetResponse resolve_asset_request(const AssetTable &table, std::string_view uri) {
  AssetResponse not_found;
  not_found.body = "Not Found";
  // A URL that GLib cannot parse gets the Not Found answer.
  GUri *parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return not_found;
  std::string scheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
  std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string path = g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "";
  g_uri_unref(parsed);
  if (scheme != kAssetScheme || host != kAssetHost) return not_found;
  // Both an empty path and "/" map to /index.html, so the bare origin loads the page.
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find('\0') != std::string::npos) return not_found;

  const EmbeddedAsset *asset = table.find(path);
  if (!asset) return not_found;
  // A listed asset whose bytes fail to decompress yields status 500 rather than the Not Found
  // answer.
  auto bytes = decompress_asset(*asset);
  if (!bytes) {
    AssetResponse broken;
    broken.status = 500;
    broken.body = "Asset could not be decompressed";
    return broken;
  }
  AssetResponse ok;
  ok.status = 200;
  ok.mime_type = asset->mime_type;
  ok.body = std::move(*bytes);
  if (ok.mime_type == "text/html") ok.content_security_policy = content_security_policy(asset->inline_script_hashes);
  return ok;
}

namespace {

void on_scheme_request(WebKitURISchemeRequest *request, gpointer user_data) {
  const auto *table = static_cast<const AssetTable *>(user_data);
  AssetResponse answer = resolve_asset_request(*table, webkit_uri_scheme_request_get_uri(request));

  // The body moves to the heap and the GBytes frees it, so the stream reads the string's memory
  // without copying it and that memory lives as long as WebKit holds the bytes.
  auto *body = new std::string(std::move(answer.body));
  GBytes *bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string *>(p); }, body);
  GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.mime_type.c_str());
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.mime_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!answer.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", answer.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The finished request now holds the response, so the local references to response, stream and
  // bytes are released here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext *context, const AssetTable *table) {
  webkit_web_context_register_uri_scheme(context, kAssetScheme, on_scheme_request, const_cast<AssetTable *>(table), nullptr);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

}  // namespace qv::shell
