// Sending one of this computer's Claude or Codex subscription sign-ins to another machine of the
// person over ssh, for good or as a delegated seat of one of its groups for a lease of hours.
// This computer drives the whole move through the other machine's tool: its groups and accounts
// are read, the sign-in is saved there (the document only on that command's standard input),
// the provider is asked there, and the account is placed in the same organizations there. Here
// the account stays in the store, turned off and marked as used on that machine, after every
// group that had it selected got another account. Whatever fails after the sign-in left is
// undone where this computer can tell what happened; where it cannot, the account stays marked
// and the message says what to look at. The send runs under the seat's transfer lease.
// `send_account` around it hands Kimi Code accounts on, settles the delegation, calls an account
// back from a third machine, frees the ordinary Claude Code, and records the outcome (seat
// record, machine group, delegation record).
// Thread-safety: no state; `send_account_to_machine` blocks on ssh and the store, so callers run
// it through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "core/programs/remote_command.h"
#include "core/records/organization_records.h"
#include "core/store/account_store.h"

namespace lanternwick {

namespace send_message {
inline constexpr char kLeaseHours[] = "Give the lease in whole hours, from 1 to 720.";
inline constexpr char kDelegatedNeedsGroup[] =
    "A delegated seat joins one of the other machine's groups. Name that group; the default group takes none.";
inline constexpr char kLeaseWithoutDelegate[] =
    "A lease belongs to a delegated seat. Add --delegate, or leave the lease out.";
inline constexpr char kOtherCopy[] =
    "This sign-in is also saved in another group here. Remove or move that copy first, so only one machine renews it.";
inline constexpr char kNoAnswer[] =
    "The other machine's Lanternwick did not answer over ssh. Nothing changed; check ssh and that Lanternwick runs "
    "there.";
inline constexpr char kNoSuchGroup[] = "The other machine has no group with that id. Name one of its groups, or default.";
inline constexpr char kOnlyAccount[] =
    "This is the only account its group uses on this machine. Add another account to that group before moving this "
    "one.";
inline constexpr char kRenewed[] =
    "This machine renewed the sign-in while it moved, so the copy sent was no longer valid. It was removed there and "
    "stays here; move it again.";
inline constexpr char kProviderSilent[] =
    "The other machine saved the sign-in but the provider did not answer it there. It was removed there and stays "
    "here.";
inline constexpr char kCopyStays[] =
    "The copy on the other machine could not be removed. This machine no longer uses the account; remove that copy "
    "there, then mark the account used here.";
inline constexpr char kAlreadyThere[] =
    "The other machine already holds this sign-in in that group. Remove its old copy there, then move it again.";
inline constexpr char kNotSaved[] =
    "The other machine did not save the sign-in. Nothing changed here; check ssh and its Lanternwick.";
inline constexpr char kAnswerLost[] =
    "The other machine's answer was lost. This machine no longer uses the account; look at the other machine's "
    "accounts and call it back or remove its copy there.";
inline constexpr char kDelegatedCopyStays[] =
    "The delegated copy on the other machine could not be removed. This machine no longer uses the account, and its "
    "lease there is no longer extended. Call it back with accounts recall.";
inline constexpr char kLivesThere[] = "This account already lives on that machine.";
inline constexpr char kNoClaudeReplacement[] =
    "Claude Code here is signed in to this account and no other Claude account here can take its place. Add one, "
    "then move this one.";
}  // namespace send_message

// The first 8 bytes of the SHA-256 of a refresh token as 16 lower-case hexadecimal digits.
std::string sign_in_fingerprint(std::string_view refresh_token);

struct SeatDelegation {
  std::string sender_key;  // this computer's settings signing key, public half
  uint32_t lease_hours = 0;
};

struct AccountSend {
  AccountStore* store = nullptr;
  std::filesystem::path data_dir;
  std::string account_id;
  std::string machine;
  std::string pool = "default";
  RemoteTool tool;
  std::optional<SeatDelegation> delegation;
  // Runs one command there (ssh's arguments after its options, and standard input); a delegated
  // send wraps it so that a command the other machine answers "Invalid arguments" goes once more
  // through its restricted entry.
  SshRunner runner;
  // Whether a renewal of the sign-in with this refresh token is running now.
  std::function<bool(const std::string&)> renewing;
  // The clock, whole Unix seconds: read once for the send's now, and again as the send completes.
  std::function<int64_t()> now;
  // The person's Claude Code folder, whose own model wins over the recorded one.
  std::optional<std::string> claude_config_dir;
};

// A failed send: the message the person reads, and for a delegated copy that could not be
// removed the record stored for it.
struct SendFailure {
  std::string message;
  std::optional<DelegatedOut> delegated_out;
};

struct SendOutcome {
  std::optional<json::Value> answer;  // {"move", "target", "remote_id", "marked_elsewhere", "sent", ...}
  SendFailure failure;
};

SendOutcome send_account_to_machine(const AccountSend& send);

}  // namespace lanternwick
