// The monitor's own sign-in step. `renew_sign_ins` looks after the agents' own sign-ins: it
// renews a live sign-in of a saved account that Claude Code left expired for 300 s or more (or
// writes in a sign-in another refresh already renewed from the same token), stores the renewal
// for the saved accounts that held the spent token, and then, on every run, syncs the own
// sign-ins with the saved accounts (`renew_live_sign_in` alone is the engine's renewal of Claude
// Code's sign-in). The sync finds outside the step lock which saved accounts Claude Code and
// Codex renewed by themselves (from one read of each own sign-in per run), and inside the step
// lock "source_sync" takes over only those; after a renewal of the live sign-in it reads the own
// sign-ins afresh and may take over any. It keeps the store's live accounts and drops the
// service's kept current_accounts answer. The file is
// read under the Claude account lock before the refresh and read again under it just before the
// write, which happens only while the file still holds the tokens that were refreshed, and always
// atomically (temporary file, sync, rename; owner-only). A run first learns whose sign-in Claude
// Code holds (`learn_live_identity`) when a saved Claude account signs in with OAuth.
// Runs on the monitor's task; store, file and lock work goes through the blocking bridge.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async/async_runtime.h"
#include "runtime/monitor/account_renewal.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

inline constexpr int64_t kLiveAbandonedAfter = 300;

// What the live renewal did.
enum class LiveOutcome { nothing = 0, written = 1, refused = 3, failed = 4 };

// A usage check of an account that just became live comes at most this long after its last one.
inline constexpr int64_t kNewlyLiveCheckAfter = 180;

// Reads one agent's own sign-in (Claude Code's or Codex's).
using OwnSignInReader = std::function<SignInReading(Provider)>;

// Syncs the agents' own sign-ins with the saved accounts. For each of Claude Code and Codex, the
// live accounts are the saved OAuth accounts that its own sign-in's identity names in their group;
// a live account whose stored sign-in differs from the own one is named when the own one is newer
// (with another refresh token it must expire no earlier), for Claude Code only once the live
// refresh token is known to belong to that identity. With `adopt`, the named accounts (only those
// in `only`, when given) are saved again with the own sign-in and its identity, and the live
// accounts become the store's; an account newly live that was checked fine gets its next usage
// check at most 180 s after its last. Gives the named accounts. Blocking; with `adopt`, call it
// inside the step lock.
std::set<std::string> sync_own_sign_ins(const RenewalServices& services, const OwnSignInReader& read, bool adopt,
                                        const std::optional<std::set<std::string>>& only);

// What the pass keeps of claude-swap between runs: the last fingerprint of its backup and whether
// it ran then.
struct SwapMemo {
  std::optional<std::string> fingerprint;
  bool running_seen = false;
};

// What the pass hands from claude-swap to the store: nothing read, a failed read, the profiles
// alone, or the whole read (the profiles and the e-mails of the backup entries that failed).
struct SwapInput {
  enum class Kind { nothing, failed, profiles, whole };
  Kind kind = Kind::nothing;
  std::vector<ExternalSignIn> profiles;
  std::vector<std::string> failed_emails;
};

// The SHA-256 (hex) of the backup's file count, size and newest change; none without a backup
// folder.
std::optional<std::string> swap_fingerprint_of(const RenewalServices& services);

// Stores each profile's sign-in and identity into the saved Claude accounts of its identity whose
// stored sign-in has another refresh token and expires earlier (a profile without expiry never
// wins); a profile whose sign-in a saved account of another identity holds is passed over. With
// `identities`, every profile's provider account id is entered with its e-mail. Gives the number
// of accounts updated. Blocking.
size_t apply_swap_profile_sign_ins(const RenewalServices& services, const std::vector<ExternalSignIn>& profiles,
                                   std::map<std::string, std::optional<std::string>>* identities);

// Applies the input to the store and the renewal context: a failed read changes nothing; nothing
// read empties `activating_identities`; the profiles' sign-ins are stored (see above); after a
// whole read, `activating_identities` becomes the account ids of the profiles whose e-mail (in
// any ASCII case) is among the failed entries'. After any successful read the table of
// claude-swap's profiles is rebuilt from it, merged by activation while the read was whole.
// Blocking; call it inside the step lock.
void apply_swap_profiles(const RenewalServices& services, SwapInput input);

Task<LiveOutcome> renew_live_sign_in(const RenewalServices& services, StepLock& gate);

// The renewal of Claude Code's own sign-in that an operation waits for before it reads or
// replaces that sign-in: whose sign-in Claude Code holds (`learn_live_identity`), then the
// monitor's renewal of it (`renew_live_sign_in`), which writes into Claude Code a renewal already
// made from the live refresh token and stores it for the saved accounts that held that token.
Task<void> monitor_renewal_step(const RenewalServices& services, StepLock& gate);
// One run of the step, under the runtime's step lock. After the live identity it watches claude-swap: whether it
// runs and switches by itself (`claude_swap_flag`, which the rotation reads, gets the latter),
// and whether its backup changed; it reads the backup while claude-swap runs, or when the
// fingerprint moved or claude-swap ran at the last look, and applies it inside "source_sync".
Task<void> renew_sign_ins(const RenewalServices& services, RuntimeState& runtime, SwapMemo& memo,
                          bool has_claude_oauth);

}  // namespace lanternwick
