/*
 * Picks a Content-Type from a path's extension by a linear scan of a fixed table, ignoring ASCII
 * letter case. An unknown or missing extension gets "application/octet-stream".
 */
#include "app/shell/assets/asset_table.h"

#include <algorithm>

namespace qv::shell {

const char *mime_type_for_path(std::string_view path) {
  struct Kind {
    std::string_view extension;
    const char *mime;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},       {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},      {".ico", "image/x-icon"},     {".ttf", "font/ttf"},
      {".otf", "font/otf"},         {".woff", "font/woff"},       {".woff2", "font/woff2"},
      {".md", "text/markdown"},     {".txt", "text/plain"},       {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  auto slash = path.rfind('/');
  // Only the last segment is searched, so "/a.b/file" has no extension.
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // rfind takes the last dot: "app.min.js" gives ".js".
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot);
    for (const auto &kind : kKinds) {
      if (kind.extension.size() == ext.size() &&
          std::equal(ext.begin(), ext.end(), kind.extension.begin(),
                     [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; })) {
        return kind.mime;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace qv::shell
