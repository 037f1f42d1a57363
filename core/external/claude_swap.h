// claude-swap, another account switcher for Claude Code, as this program reads it: the backup of
// the accounts it knows (".claude-swap-backup" in the home folder: "sequence.json", the base64
// credentials in "credentials", the Claude Code settings in "configs", the live profiles in
// "sessions" and "menubar_settings.json"), whether it runs and switches by itself, and a cheap
// summary of the backup's files by which a change shows.
// On Linux a credential that the backup keeps outside its files is the Secret Service item of
// service "claude-swap" and account "account-<slot>-<email>"; a live profile keeps its credential
// in ".credentials.json".
// Nothing here writes. The backup is read twice around the import ("sequence.json" and each
// settings file), so that a backup that claude-swap changes meanwhile is refused rather than half
// taken.
// Thread-safety: no state; any thread. Every call blocks on files, the process table or the
// Secret Service, so asynchronous callers go through the blocking bridge.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/external/sign_in_documents.h"

namespace lanternwick {

namespace swap_message {
inline constexpr char kNoProfiles[] = "No Claude Swap profiles found.";
inline constexpr char kIndexInvalid[] = "Claude Swap account index is invalid.";
inline constexpr char kProfilesChanged[] = "Claude Swap profiles changed during import. Try again.";
inline constexpr char kInvalidIdentity[] = "Invalid import identity.";
inline constexpr char kInvalidSlot[] = "Invalid import slot.";
inline constexpr char kInvalidCredential[] = "Invalid backup credential.";
inline constexpr char kCredentialMissing[] = "Backup credential missing.";
inline constexpr char kCredentialTooLarge[] = "Backup credential too large.";
inline constexpr char kConfigMissing[] = "Backup config missing.";
inline constexpr char kIdentityMismatch[] = "Backup identity mismatch.";
inline constexpr char kBackupChanged[] = "Backup changed during import.";
}  // namespace swap_message

inline constexpr char kSwapBackupFolder[] = ".claude-swap-backup";
inline constexpr char kSwapItemService[] = "claude-swap";

// The backup's accounts that could be taken, in ascending slot order, the number of entries that
// failed, and the e-mail addresses (lower-cased) of the failed entries that named a usable one.
struct SwapBackupReading {
  std::vector<ExternalSignIn> sign_ins;
  uint64_t failed = 0;
  std::vector<std::string> failed_emails;
};

struct SwapStatus {
  bool running = false;         // a claude-swap program of this user runs
  bool auto_switching = false;  // and switches accounts by itself
};

// How many backup files exist, their total size, and the latest modification among them in
// nanoseconds since 1970 (0 when none is later than 1970).
struct SwapFingerprint {
  uint64_t files = 0;
  uint64_t bytes = 0;
  int64_t newest = 0;
};

// Reads one Secret Service item of another tool: absent, its bytes, or a failure text.
using SwapItemReader =
    std::function<Result<std::optional<std::string>>(std::string_view service, std::string_view account)>;
// The reader of this computer's Secret Service: never unlocks; no Secret Service counts as absent.
Result<std::optional<std::string>> read_swap_item(std::string_view service, std::string_view account);

// 1 to 256 bytes of UTF-8 without slash, colon, backslash or control characters, and neither "."
// nor "..": a name that may become part of a file name.
bool is_safe_name(std::string_view text);

// The integer at "claudeAiOauth"/"expiresAt" of a credential document; 0 when it is missing, not
// an integer, beyond the 64-bit range or the bytes do not parse.
int64_t credential_expiry(std::string_view bytes);

// `earlier` when it expires strictly later than `later`; otherwise none.
std::optional<std::string> keep_fresher_credential(const std::optional<std::string>& earlier, std::string_view later);

// The credential of a live claude-swap profile of `slot` whose settings (".config.json", else
// ".claude.json") name `account_uuid`: the first such folder in "sessions" of `swap_folder` (in
// the order the file system lists them) whose ".credentials.json" can be read. A profile folder
// is named by the slot and a hyphen, with or without more text.
std::optional<std::string> find_swap_profile_credential(const std::string& swap_folder, std::string_view slot,
                                                        std::string_view account_uuid);

// Checks that an account's backup credential is still what the import saw: the credential file
// with the same bytes, or, when the file was and still is absent, the Secret Service item with
// exactly `seen_item`. Any difference is "Backup changed during import."; a read failure is
// returned as it is.
Status recheck_swap_backup(const std::string& file_path, const std::optional<std::string>& seen_file,
                           std::string_view slot, std::string_view email, std::string_view seen_item,
                           const SwapItemReader& read_item);

// Every account of the backup in `home`. Fails as a whole when there is no home folder, no
// "sequence.json", an invalid index, or an index that changed during the reading; an entry that
// cannot be taken only counts as failed.
Result<SwapBackupReading> read_claude_swap_backup(const std::optional<std::string>& home,
                                                  const SwapItemReader& read_item = read_swap_item);

// Whether one of `command_lines` is claude-swap ("claude-swap", "cswap", "python -m claude_swap",
// ".../claude_swap/__main__.py" among its first three words), and whether it switches by itself:
// run as "auto", or as "menubar" while the backup's "menubar_settings.json" has
// "auto_switch_enabled" true. Never fails.
SwapStatus claude_swap_status(const std::optional<std::string>& home, const std::vector<std::string>& command_lines);
// The same over this user's processes.
SwapStatus claude_swap_status(const std::optional<std::string>& home);

// The summary of the backup's files ("sequence.json", every entry of "credentials" and "configs",
// each profile's ".credentials.json" and ".claude.json"); none without a home folder or a backup
// folder.
std::optional<SwapFingerprint> claude_swap_backup_fingerprint(const std::optional<std::string>& home);

}  // namespace lanternwick
