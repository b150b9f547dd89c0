/*
 * Wraps the linked, build-generated asset array as an AssetTable.
 */
#include "app/shell/assets/asset_table.h"

namespace qv::shell {

AssetTable AssetTable::embedded() {
  return AssetTable(std::span<const EmbeddedAsset>(kEmbeddedAssets, kEmbeddedAssetCount));
}

}  // namespace qv::shell
