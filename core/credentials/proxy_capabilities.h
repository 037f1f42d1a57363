// The small private files of the data folder that carry the proxy's capabilities from run to run,
// beside "proxy.json": the per-group salts ("pool-salts.json"), the deadline until which the
// proxy still admits the capabilities of before the migration ("capability-migration.json"), the
// request for a new token ("proxy-rotate-request.json") and the record of the latest token
// rotation ("proxy-rotated.json"); and the list of capability texts that a token rotation
// replaces in the agents' launch files. Salts and tokens are secrets: nothing here logs them.
// Thread-safety: no state; every call but `capability_replacements` blocks on the file system
// (asynchronous code runs them through the bridge).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/identifiers.h"
#include "base/result.h"
#include "core/records/snapshot.h"

namespace lanternwick {

inline constexpr char kPoolSaltsFile[] = "pool-salts.json";
inline constexpr char kCapabilityMigrationFile[] = "capability-migration.json";
inline constexpr char kProxyRotateRequestFile[] = "proxy-rotate-request.json";
inline constexpr char kProxyRotatedFile[] = "proxy-rotated.json";

inline constexpr char kPoolSaltsUnreadable[] =
    "The saved group capabilities (pool-salts.json) cannot be read, so nothing was changed. Mend the file or move "
    "it aside, then rotate again.";

// How long the capabilities of before the migration stay admitted after the first start that
// found no usable deadline.
inline constexpr int64_t kLegacyCapabilitySeconds = 604'800;

// Group id to its salt.
using PoolSalts = std::map<std::string, std::string>;

// The salts of "pool-salts.json" (read privately, at most 65536 bytes, a later repeat of a group
// winning); a missing, unsafe, oversized or malformed file gives none.
PoolSalts read_pool_salts(const std::filesystem::path& data_folder);

// The salts as a change of them starts from: the file's salts when it reads as above, a refusal
// when it is a regular file that does not (damaged, oversized, unsafe), so that a rewrite never
// drops salts it could not see, and none otherwise (missing, or not a regular file).
Result<PoolSalts> read_pool_salts_to_change(const std::filesystem::path& data_folder);

// Writes the salts compactly through the private file write; its failure is the answer.
Status write_pool_salts(const std::filesystem::path& data_folder, const PoolSalts& salts);

// A fresh salt: the SHA-256, in lower-case hex, of two new version-4 UUIDs written one after the
// other. Fails only when the random source does.
Result<std::string> new_pool_salt(RandomSource& random = system_random());

// The deadline kept in "capability-migration.json".
struct LegacyDeadline {
  int64_t legacy_until = 0;
  bool saved = true;  // false when a new deadline was made and could not be written
};

// The saved deadline when the file (at most 4096 bytes) holds "legacy_until" as a whole number of
// zero or more; otherwise `now` + 7 days, written to the file.
LegacyDeadline settle_legacy_deadline(const std::filesystem::path& data_folder, int64_t now);

// Deletes "proxy-rotate-request.json"; true when a request was there and is now gone.
bool take_rotate_request(const std::filesystem::path& data_folder);

struct ProxyRotated {
  int64_t at = 0;
  bool taken = false;
};

// Writes {"at": at}: a rotation that no restart wave has taken over yet.
Status write_proxy_rotated(const std::filesystem::path& data_folder, int64_t at);
// The latest rotation, or none when the file is missing, unreadable (at most 4096 bytes) or its
// "at" is not a signed 64-bit integer.
std::optional<ProxyRotated> read_proxy_rotated(const std::filesystem::path& data_folder);

// The (old text, new text) pairs a token rotation replaces, in this order: the token itself; the
// agents' key; each group's capability in store order, then "default" and "_auto" (with its salt
// when it has one); each account's capability in store order. Without a snapshot only the first
// two pairs.
std::vector<std::pair<std::string, std::string>> capability_replacements(const std::string& old_token,
                                                                         const std::string& new_token,
                                                                         const PoolSalts& salts,
                                                                         const Snapshot* snapshot);

}  // namespace lanternwick
