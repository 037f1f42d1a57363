// The page's packaged files: a table fixed when the program is built (generated from the page
// folder by generate_page_assets), each file Brotli-compressed under its key ("/" and its path in
// the page folder), with the SHA-256 hashes of its scripts for the page's content security policy.
// Nothing is read from disk at run time.
// Thread-safety: immutable; any thread may read it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lanternwick {

struct PackagedAsset {
  std::string_view key;  // "/index.html"
  std::span<const unsigned char> compressed;
  size_t plain_size;
};

struct PageScriptHashes {
  std::string_view page;  // a page's key
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const PackagedAsset> entries;  // in byte order of the keys
  // "'sha256-…'" of every module script, for every page.
  std::span<const std::string_view> all_pages;
  // The hashes of each page's inline scripts.
  std::span<const PageScriptHashes> pages;

  // The entry whose key is exactly `key` (byte for byte, with its leading "/"), or null.
  const PackagedAsset* find(std::string_view key) const;
  // The plain bytes of `key`, decompressed on each call, or none when no entry has that key.
  std::optional<std::string> get(std::string_view key) const;
  // The hashes for all pages, then `page`'s own.
  std::vector<std::string_view> hashes_for(std::string_view page) const;
};

// The page this program carries; defined by the generated source of its page folder.
const AssetTable& packaged_page();

}  // namespace lanternwick
