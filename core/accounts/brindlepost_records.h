// Where each key taken from the Brindlepost vault was saved: the data folder's
// "brindlepost-keys.json", {"keys": [{"slot", "target", "added_at"}]}, oldest first. A target is
// an account of the store, a named Anthropic key, or the agents' OpenRouter key of a group (or of
// every folder). Nothing in the file is secret: vault keys are named by their slot, targets by
// their ids and names.
// Written form: two-space indented JSON, one member per line, no line feed at the end; a target is
// {"kind", then its one member} ("pool" written as null when none). The reader is strict: an
// unknown, repeated, missing or mistyped member, an unknown kind or trailing text makes the file
// unreadable.
// Thread-safety: any thread. Recordings serialize on one process-wide lock held from the store
// read to the file write; readers take no lock, since the file is replaced by one rename.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/snapshot.h"
#include "core/store/account_store.h"

namespace lanternwick {

inline constexpr char kBrindlepostRecordsFileName[] = "brindlepost-keys.json";
inline constexpr char kBrindlepostRecordsUnreadable[] =
    "The record of keys added from Brindlepost (brindlepost-keys.json) could not be read. Remove it to start a new "
    "one.";
inline constexpr char kBrindlepostRecordUnsaved[] = "The key was saved, but where it came from could not be recorded.";
inline constexpr size_t kMaxBrindlepostRecords = 256;

struct SavedAccount {
  std::string account_id;
  friend bool operator==(const SavedAccount&, const SavedAccount&) = default;
};
struct SavedAnthropicKey {
  std::string name;
  friend bool operator==(const SavedAnthropicKey&, const SavedAnthropicKey&) = default;
};
struct SavedOpenrouterKey {
  std::optional<std::string> pool;  // none: the key of every folder without a group key
  friend bool operator==(const SavedOpenrouterKey&, const SavedOpenrouterKey&) = default;
};
using SavedKeyTarget = std::variant<SavedAccount, SavedAnthropicKey, SavedOpenrouterKey>;

struct BrindlepostRecord {
  std::string slot;  // project/env/NAME
  SavedKeyTarget target;
  int64_t added_at = 0;
  friend bool operator==(const BrindlepostRecord&, const BrindlepostRecord&) = default;
};

// The records in file order; none when the file is missing, else kBrindlepostRecordsUnreadable.
Result<std::vector<BrindlepostRecord>> read_brindlepost_records(std::string_view data_dir);
std::string brindlepost_records_json(const std::vector<BrindlepostRecord>& records);

// Whether the target is there now: the account in the snapshot, the named key in
// "anthropic-keys.json" (an unreadable file counts as not found), the OpenRouter key of that pool.
bool record_target_exists(std::string_view data_dir, const Snapshot& snapshot, const SavedKeyTarget& target);

// {"kind": "account", "account_id"}, {"kind": "anthropic", "name"} or {"kind": "openrouter", "pool"}.
json::Value target_json(const SavedKeyTarget& target);

// Records that `slot` was saved into `targets` at `now`: older records of those targets go, one
// record per target is appended in order, records whose target is gone are dropped, and the
// newest kMaxBrindlepostRecords stay. Fails with the store's message, the unreadable message (nothing
// written) or kBrindlepostRecordUnsaved (the previous file stays).
Status record_brindlepost_keys(std::string_view data_dir, const AccountStore& store, const std::string& slot,
                               const std::vector<SavedKeyTarget>& targets, int64_t now);

}  // namespace lanternwick
