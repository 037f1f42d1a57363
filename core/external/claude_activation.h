// Making a stored Claude account the sign-in of the person's ordinary Claude Code: the checks
// against a concurrent change, the hand-over of the outgoing sign-in into the store, the writes
// of ".credentials.json" and the settings document under the Claude account lock, and the
// restore of the previous state after a failed write.
// Also the identity check that tells which stored account Claude Code's sign-in belongs to, and
// the outgoing save that keeps that account's latest tokens before a switch.
// Thread-safety: any thread; blocks on files and takes the Claude account lock (up to 27 s).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/external/claude_account_lock.h"
#include "core/external/sign_in_documents.h"
#include "core/external/sign_in_locations.h"
#include "core/store/account_store.h"

namespace lanternwick {

namespace activation_message {
inline constexpr char kInsideDataFolder[] =
    "This session runs in a Lanternwick home or a terminal in an organization's folder. Run this from another terminal.";
inline constexpr char kOpenClaudeFirst[] = "Open Claude Code once before activating a profile.";
inline constexpr char kCaptureAgain[] = "Capture this Claude profile again before native activation.";
inline constexpr char kProfileIdentityMissing[] = "Claude profile identity is missing.";
inline constexpr char kStoredIdentityDiffers[] = "Stored Claude identity differs from its native profile.";
inline constexpr char kNativeCredentialMissing[] = "Claude native credential is missing.";
inline constexpr char kNativeCredentialInvalid[] = "Claude native credential is invalid.";
inline constexpr char kCurrentUnavailable[] = "Current Claude credential is unavailable; activation was cancelled.";
inline constexpr char kCurrentChanged[] = "Current Claude account changed. Refresh the account list, then retry.";
inline constexpr char kCredentialTooLarge[] = "Claude credential exceeds size limit.";
inline constexpr char kConfigInvalid[] = "Claude config format is invalid.";
inline constexpr char kChangedDuring[] = "Current Claude account changed during activation. Try again.";
inline constexpr char kLockLostAfterWrite[] =
    "Claude account lock was lost after credential write. Sign in through Claude before retrying.";
inline constexpr char kRestored[] = "Claude activation failed; previous account restored.";
inline constexpr char kNeedsAttention[] =
    "Claude activation failed and rollback needs attention. Sign in through Claude before retrying.";
inline constexpr char kRollbackLostLock[] =
    "Claude rollback lost its account lock. Check the current Claude sign-in before retrying.";
inline constexpr char kSignInMismatch[] =
    "The Claude Code sign-in does not match the account named in its settings. Sign in again in Claude Code (claude "
    "/login), then retry.";
inline constexpr char kUnconfirmed[] =
    "Lanternwick could not confirm which account Claude Code is signed in to. Check the connection, or use Claude "
    "Code once, then retry.";
}  // namespace activation_message

// Claude Code's current credential text and settings text, handed to the outgoing save just
// before they are overwritten.
using SaveOutgoing = std::function<Status(const std::string& credential_text, const std::string& settings_text)>;

struct ActivationContext {
  std::optional<std::string> data_dir;
  EnvReader env;
  LockTiming timing;
  std::function<void()> clear_cache;  // the cache of own sign-in reads
};

// Writes `target`'s sign-in into Claude Code. `expected`: the identity Claude Code held when the
// caller looked (none: it held no sign-in).
Status activate_claude_profile(const ActivationContext& context, const Credential& target,
                               const ExternalIdentity& target_identity, const std::optional<ExternalIdentity>& expected,
                               const SaveOutgoing& save_outgoing);

// Puts back the credential file and the settings as they were before an activation; true when
// every step succeeded (every step runs).
bool restore_claude_sign_in(const SourceLocation& location, const std::optional<std::string>& credential,
                            const std::optional<std::string>& settings_bytes);

// What is known of a Claude Code sign-in against the identity its settings name.
enum class SignInConfirmation { confirmed, another_identity, no_identity, undecided };
struct ConfirmedIdentity {
  SignInConfirmation outcome = SignInConfirmation::undecided;
  std::optional<ExternalIdentity> other;  // with another_identity
};

// The identity the provider last confirmed for the sign-in of this refresh token (the
// known-identity table of the sign-in renewal, keyed by the token's fingerprint), or none.
using KnownIdentity = std::function<std::optional<ExternalIdentity>(const std::string& refresh_token)>;

// What this computer knows of the sign-in by its refresh token: the identity confirmed for the
// token answers first, then the stored Claude OAuth account that holds it. Either one with the
// named identity confirms it, one with another identity names that one, and a holder without
// identity refutes it. Without a refresh token, or when neither knows the token (a sign-in Claude
// Code renewed or made by itself), it cannot be confirmed.
ConfirmedIdentity confirm_sign_in_identity(AccountStore& store, const KnownIdentity& known, const ExternalIdentity& named,
                                           const ExternalSignIn& sign_in);

// The identity of the stored account that Claude Code's sign-in belongs to, or why it is unknown.
// The identity confirmed for its refresh token answers first, then the stored account that holds
// it. A sign-in that neither knows, or whose holder has no identity, is a mismatch; one without a
// refresh token, or held by an account of another identity, is undecided. Another identity
// confirmed for the refresh token resolves to the stored account of that identity, when it names
// an account id.
Result<ExternalIdentity> check_claude_identity(AccountStore& store, const KnownIdentity& known,
                                               const ExternalIdentity& named, const ExternalSignIn& sign_in);

// The outgoing save of an activation: keeps the latest tokens of the account Claude Code is
// switched away from in every listed account that shares its sign-in.
SaveOutgoing make_save_outgoing(AccountStore& store, KnownIdentity known,
                                std::optional<ExternalIdentity> read_at_start, ExternalIdentity outgoing_identity,
                                std::vector<std::string> sharing_accounts);

}  // namespace lanternwick
