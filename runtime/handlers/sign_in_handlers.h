// The answers of the operations on the sign-ins the agents' own tools keep and on single
// accounts: which saved accounts Claude Code and Codex are signed in to now (`current_accounts`,
// with its short-lived cache in the runtime state), saving the current sign-in
// (`capture_current`), making a saved Claude account Claude Code's sign-in (`activate_native`),
// the own-sign-in, usage-mode and watchdog settings, and an account's edits, removal and
// selection.
// None of these answers carries a token, a credential document or a settings document.
// Thread-safety: every function blocks on the store, files or the Claude account lock; the
// executor runs them through the blocking bridge. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/external/external_sign_ins.h"
#include "core/programs/watchdog_job.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// The one group that works for the account's organization, when the account is not in it yet and
// the group holds no account of the same sign-in; none otherwise.
const Project* organization_group_offer(const Snapshot& snapshot, const Account& account);

// The current_accounts answer: "claude" and "codex", each {"status", "identity", "account_id",
// "account_ids"}; "missing" only when the tool is signed in to nothing.
json::Value current_accounts_reply(AccountStore& store, const ExternalSignInServices& services);

// The same answer, kept for 29 seconds in the runtime state.
Result<json::Value> cached_current_accounts(RuntimeState& runtime, const ExternalSignInServices& services);

// `capture_current` in two halves, between which the operation waits for the renewal of Claude
// Code's own sign-in: the refusal of a group's pool with the emptied sign-in cache, then the read
// of the sign-in and its save (`runtime` only where the service runs).
Status begin_capture_current(AccountStore& store, const ExternalSignInServices& services,
                             const op::CaptureCurrent& request);
Result<json::Value> finish_capture_current(AccountStore& store, const ExternalSignInServices& services,
                                           RuntimeState* runtime, const op::CaptureCurrent& request);

// Makes the saved account the sign-in of the ordinary Claude Code, after its refusals. With the
// renewal state (`renewal`, none outside the service) it refuses an account whose sign-in is
// being renewed, has ended, or was renewed without the renewal being stored yet; a renewal that
// waits is stored first.
Status activate_account(AccountStore& store, const std::string& account_id,
                        const std::optional<std::string>& expected_current, const ExternalSignInServices& services,
                        RenewalContext* renewal, bool use_anyway);

// `activate_native` in two halves, between which the operation renews the account's sign-in:
// the refusal of an account given to an agent (without `force`) with the emptied sign-in cache,
// giving whether the account is given to one; then the activation with the renewal state the
// renewals used (none for no renewal checks at all) and what follows it (`runtime` only where
// the service runs).
Result<bool> begin_activate_native(AccountStore& store, const ExternalSignInServices& services,
                                   const op::ActivateNative& request);
Result<json::Value> finish_activate_native(AccountStore& store, const ExternalSignInServices& services,
                                           RuntimeState* runtime, RenewalContext* renewal,
                                           const op::ActivateNative& request, bool given);

Result<json::Value> run_own_sign_in(const std::filesystem::path& data_dir, RuntimeState* runtime,
                                    std::optional<bool> on);
Result<json::Value> run_usage_mode(const std::filesystem::path& data_dir, AccountStore& store,
                                   const std::optional<std::string>& mode);
// The `watchdog` operation in its steps: the setting first (its failure ends the operation), then
// the caller's check when asked, then the status answer with "job_change" and, when run, "run".
// Answers the job change word, or null without `on`.
// `kept` is the job the application's start kept, if any. Job steps block for up to half a minute.
Result<json::Value> change_watchdog_setting(const std::filesystem::path& data_dir, std::optional<bool> on,
                                            const std::optional<WatchdogJob>& kept);
// The status tells the kept job's state; without one, the state of the job an earlier
// installation may have left for the default data folder, and "unknown" for any other folder.
json::Value watchdog_answer(const std::filesystem::path& data_dir, int64_t now, const std::optional<WatchdogJob>& kept,
                            json::Value job_change, std::optional<json::Value> run);
Status run_update(AccountStore& store, const op::Update& request);
Status run_remove(AccountStore& store, const std::filesystem::path& data_dir, const std::string& account_id);
// The removal of a seat that the machine with `sender_key` delegated here, asked by that machine;
// refused while a route here selects it, and its agent home goes as with `run_remove`.
Status run_remove_delegated(AccountStore& store, const std::filesystem::path& data_dir, const std::string& account_id,
                            const std::string& sender_key);
// `select`: the store's selection, the event of a forced choice of an account given to an agent,
// then the route's failover pin removed.
Status run_select(AccountStore& store, const op::Select& request);

// What an import of claude-swap's backup did: the accounts saved (in the entries' order), the
// entries whose save failed, and those left out because this computer knows their sign-in as
// another identity's.
struct SwapImport {
  std::vector<Account> imported;
  uint64_t failed = 0;
  uint64_t skipped = 0;
};

// Saves each entry into `pool` with the freshest sign-in of its identity this computer keeps: a
// saved account of the same identity (in any group) whose sign-in has another refresh token and
// expires no earlier wins over the backup's, a later such account over an earlier one. An OAuth
// entry whose sign-in a saved account of another identity holds, or that `known` confirmed for
// another identity, is skipped. Never fails as a whole.
SwapImport import_swap_accounts(AccountStore& store, const std::string& pool, std::vector<ExternalSignIn> entries,
                                const KnownIdentity& known = {});

// `import_claude_swap`: the pool must be a valid group id outside every project; then the backup
// is read (its failure is the answer) and imported. Answers "imported" (the account value of
// each saved account), "failed" (the backup's and the import's), "skipped" and
// "claude_swap_running".
Result<json::Value> run_import_claude_swap(AccountStore& store, const ExternalSignInServices& services,
                                           RuntimeState* runtime, const std::string& pool);

}  // namespace lanternwick
