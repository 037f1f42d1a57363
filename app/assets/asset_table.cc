#include "app/assets/asset_table.h"

#include <brotli/decode.h>

namespace lanternwick {

const PackagedAsset* AssetTable::find(std::string_view key) const {
  for (const PackagedAsset& entry : entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const PackagedAsset* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  std::string plain(entry->plain_size, '\0');
  size_t size = plain.size();
  // A table that does not decompress to its recorded size is a broken build.
  const auto result = BrotliDecoderDecompress(entry->compressed.size(), entry->compressed.data(), &size,
                                              reinterpret_cast<uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry->plain_size) return std::nullopt;
  return plain;
}

std::vector<std::string_view> AssetTable::hashes_for(std::string_view page) const {
  std::vector<std::string_view> hashes(all_pages.begin(), all_pages.end());
  for (const PageScriptHashes& own : pages) {
    if (own.page == page) hashes.insert(hashes.end(), own.hashes.begin(), own.hashes.end());
  }
  return hashes;
}

}  // namespace lanternwick
