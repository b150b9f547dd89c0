#include "app/shell/assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace qv::shell {

const EmbeddedAsset *AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const EmbeddedAsset &a, std::string_view p) { return std::string_view(a.path) < p; });
  if (it == entries_.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

bool AssetTable::well_formed() const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::string_view path(entries_[i].path);
    if (path.empty() || path.front() != '/') return false;
    if (i > 0 && !(std::string_view(entries_[i - 1].path) < path)) return false;
  }
  return true;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset &asset) {
  std::string out(asset.original_size, '\0');
  size_t decoded = out.size();
  // BrotliDecoderDecompress fails when the output would exceed the buffer, so
  // a stream longer than recorded is refused as well as a corrupt one.
  auto result = BrotliDecoderDecompress(asset.size, asset.data, &decoded,
                                        reinterpret_cast<uint8_t *>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.original_size) return std::nullopt;
  return out;
}

}  // namespace qv::shell
