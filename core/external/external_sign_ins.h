// The table of services through which the account handlers reach the sign-ins that Claude Code
// and Codex keep themselves: the cached and the fresh read of a tool's current sign-in, the
// activation of a stored Claude account, the credential handle under the Claude account lock,
// and the smaller readers (credential stamp, settings identity, tool folders, recent
// transcripts, MCP servers, the signed-out flag). The executor builds a table for every run in
// one of three forms: working, switched off by the person's own-sign-in setting, or unavailable.
// The reads share one process-wide cache per tool, refreshed when the tool's places change
// (their stamp) and after a failure only once its back-off (60 s doubling to 1800 s) ran out.
// The claude-swap services read its backup and process list afresh on every call; switched off
// or unavailable, they answer that no profiles exist, that it does not run, and no fingerprint.
// Thread-safety: any thread. The cache's lock is held for a whole read of the tool's files
// (never across a store call); every service blocks on files and must run through the blocking
// bridge when called from the runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "core/files/data_folder.h"
#include "core/external/claude_account_lock.h"
#include "core/external/claude_activation.h"
#include "core/external/claude_swap.h"
#include "core/external/sign_in_documents.h"
#include "core/external/sign_in_locations.h"

namespace lanternwick {

namespace external_message {
inline constexpr const char* kOwnSignInOff = kOwnSignInOffRefusal;
inline constexpr char kUnavailable[] = "External sign-in unavailable or its files are unsafe.";
inline constexpr char kKeychainLocked[] = "Keychain unavailable. Unlock it and allow access, then retry.";
inline constexpr char kSwapProfilesNotFound[] = "Claude Swap profiles not found.";
}  // namespace external_message

// The handle for updating Claude Code's credential while the Claude account lock is held.
class ClaudeCredentialTarget {
 public:
  ClaudeCredentialTarget(SourceLocation location, std::unique_ptr<ClaudeAccountLock> lock,
                         std::function<void()> clear_cache);
  Result<std::optional<std::string>> read() const;
  Status write(const std::string& bytes) const;
  // Whether the credential could grow: always, as it is kept in a file here.
  bool has_headroom(const std::string& bytes) const { return true; }

 private:
  SourceLocation location_;
  std::unique_ptr<ClaudeAccountLock> lock_;
  std::function<void()> clear_cache_;
};

using SignInReading = Result<ExternalSignIn>;
using ActivateClaude = std::function<Status(const Credential& target, const ExternalIdentity& target_identity,
                                            const std::optional<ExternalIdentity>& expected,
                                            const SaveOutgoing& save_outgoing)>;

struct ExternalSignInServices {
  std::function<SignInReading(Provider)> read_current_sign_in;
  ActivateClaude activate_claude_profile;
  std::function<Result<std::unique_ptr<ClaudeCredentialTarget>>()> open_claude_credential;
  std::function<std::optional<std::string>()> claude_credential_stamp;
  std::function<std::optional<ExternalIdentity>(Provider)> current_claude_identity;
  std::function<Result<SwapBackupReading>()> read_claude_swap_backup;
  std::function<SwapStatus()> claude_swap_status;
  std::function<std::optional<SwapFingerprint>()> claude_swap_backup_fingerprint;
  std::function<std::vector<std::string>(int64_t now)> recent_claude_transcripts;
  std::function<std::optional<std::string>()> codex_config_path;
  std::function<std::optional<std::string>(Provider)> tool_home_folder;
  std::function<std::vector<std::string>(Provider)> mcp_servers;
  std::function<void()> clear_native_sign_in_cache;
  std::function<bool()> claude_sign_in_absent;
  // Absent in the switched-off and unavailable forms.
  std::function<SignInReading(Provider)> read_current_sign_in_fresh;
};

struct ExternalSignInSettings {
  // Where this program's own homes lie: a configured folder inside it is not the person's.
  std::optional<std::string> data_dir;
  EnvReader env = process_env_reader();
  const Clock* clock = &system_clock();
  LockTiming timing;
};

// The data folder whose homes are this program's own when the person's sign-ins are read: the
// default one, whichever folder the service uses, as agent launches judge it; none when no home
// folder is known.
std::optional<std::string> own_homes_data_dir(const EnvReader& env = process_env_reader());

ExternalSignInServices working_external_sign_ins(ExternalSignInSettings settings);
// The form while the person's own-sign-in setting is off: nothing of the own sign-ins is read
// or changed; the folder and transcript readers still work.
ExternalSignInServices own_sign_in_off_external_sign_ins(ExternalSignInServices working);
// The form when native sign-ins are not available at all: every service answers at once.
ExternalSignInServices unavailable_external_sign_ins();

// Empties the process-wide cache of own sign-in reads (both tools).
void clear_native_sign_in_cache();

}  // namespace lanternwick
