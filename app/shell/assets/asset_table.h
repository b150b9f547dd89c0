// Lookup and decompression of the web interface files embedded in the
// executable. The table is immutable and sorted by path; a file is
// decompressed only when the web view asks for it, into a fresh buffer.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/assets/embedded_asset.h"

namespace qv::shell {

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

  // The table generated at build time and linked into this executable.
  static AssetTable embedded();

  // Exact, case-sensitive match of the whole path; nullptr when absent.
  const EmbeddedAsset *find(std::string_view path) const;

  std::span<const EmbeddedAsset> entries() const { return entries_; }

  // True when every path begins with "/" and the paths are strictly ascending
  // in byte order (what find relies on).
  bool well_formed() const;

 private:
  std::span<const EmbeddedAsset> entries_;
};

// The served bytes of an asset, or nothing when its stream is corrupt or does
// not decompress to exactly the recorded size.
std::optional<std::string> decompress_asset(const EmbeddedAsset &asset);

// Content-Type for a path, decided by its extension.
const char *mime_type_for_path(std::string_view path);

}  // namespace qv::shell
