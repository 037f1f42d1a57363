// The text of "accounts.json": the record `Disk`, {"schema_version":N,"snapshot":{...}}, compact,
// with no line break at the end and at most 2,097,152 bytes. Reading refuses any fault with one
// message for the person; the parse error itself reaches nobody.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/records/snapshot.h"

namespace lanternwick {

inline constexpr size_t kStoreFileMaxBytes = 2'097'152;

inline constexpr std::string_view kStoreCorruptMessage = "Account metadata is corrupt; restore a known-good backup";
inline constexpr std::string_view kStoreTooLargeMessage = "Account metadata exceeds size limit";
inline constexpr std::string_view kStoreVersionMessage = "Unsupported account metadata version";

struct StoreFile {
  uint32_t schema_version = 0;
  Snapshot snapshot;
};

// Reads the bytes of "accounts.json", in this order: longer than the bound gives
// kStoreTooLargeMessage; any fault of the text, of `Disk` or of a record inside gives
// kStoreCorruptMessage; only then a version outside 1 to 18 gives kStoreVersionMessage.
Result<StoreFile> read_store_file(std::string_view bytes);

// The whole text of the file, "schema_version" chosen by `store_schema_version`; a text longer
// than the bound gives kStoreTooLargeMessage.
Result<std::string> store_file_text(const Snapshot& snapshot);

}  // namespace lanternwick
