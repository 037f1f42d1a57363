// The refused writes of shared Keychain items ("keychain-too-large.json" in the data folder): at
// most one record per item, oldest first, each carrying the version of the program that made it.
// Here the one write refused for its size is a launch's carry of MCP sign-ins into its home's
// credential document ("launch" during "launch_copy"); the records are listed in the status and
// the health report, and those of another version are dropped once per start of the service. A
// file with no records is not kept. Readers that only list take no lock (every write replaces the
// file whole); changes take the process-wide keychain-record lock from their read to their write.
// Thread-safety: any thread; the changing functions serialise on the one lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lanternwick {

inline constexpr char kKeychainTooLargeFile[] = "keychain-too-large.json";
// One record per item and a handful of items: a larger file is not one this program wrote.
inline constexpr uint64_t kKeychainTooLargeLimit = 65536;

struct KeychainRefusal {
  std::string item;                    // "ordinary" or "launch"
  std::string during;                  // "switch", "renewal" or "launch_copy"
  int64_t at = 0;                      // Unix seconds of the refusal
  std::optional<std::string> stamp;    // the writer's mark of the refused write
  std::optional<std::string> version;  // the program version that made the record
  bool operator==(const KeychainRefusal&) const = default;
};

// The records in file order; empty when the file is missing, not private, over 65,536 bytes,
// not UTF-8 or not exactly of the record's shape. Never fails.
std::vector<KeychainRefusal> read_keychain_too_large(const std::filesystem::path& data_dir);

// Stores the records compactly ({"items":[{"item","during","at"[,"stamp"][,"version"]}]}), or
// deletes the file when there are none (a failed delete is ignored).
Status write_keychain_too_large(const std::filesystem::path& data_dir, const std::vector<KeychainRefusal>& records);

// Remembers a refused write of `item`, replacing the item's earlier records; nothing is written
// or logged when the same refusal of this version is already there. Logs "keychain_too_large".
Status record_keychain_too_large(const std::filesystem::path& data_dir, std::string_view item,
                                 std::string_view during, int64_t at, const std::optional<std::string>& stamp,
                                 std::string_view version);

// Forgets the records of `item` after it was written; writes nothing when it had none.
Status clear_keychain_too_large(const std::filesystem::path& data_dir, std::string_view item);

// Drops the records whose version is not `version` (missing included); logs
// "keychain_too_large_reset" with "dropped" when it dropped any. The number dropped.
size_t trim_keychain_too_large(const std::filesystem::path& data_dir, std::string_view version);

}  // namespace lanternwick
