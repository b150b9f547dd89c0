// One file of the web interface as it is linked into the executable: the path
// the page asks for, its MIME type and the Brotli stream of its bytes. The table
// is generated at build time by asset_pack (see asset_pack_main.cpp) and sorted
// by path in byte order, so a lookup is a binary search.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::shell {

struct EmbeddedAsset {
  const char *path;           // begins with "/"
  const char *mime_type;      // Content-Type as served
  const std::uint8_t *data;   // Brotli stream (22-bit window)
  std::size_t size;           // stored bytes
  std::size_t original_size;  // served bytes
  // For HTML documents: the CSP source list of the document's inline scripts
  // ("'sha256-…' 'sha256-…'"), empty otherwise.
  const char *inline_script_hashes;
};

// Provided by the generated table that the executable links.
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

}  // namespace qv::shell
