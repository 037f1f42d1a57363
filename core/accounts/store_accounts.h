// Bringing accounts into the store with their sign-in and taking them out again.
//
// `save_account` is the one save of every new or renewed sign-in: it checks what it is given,
// asks `add_account_record` (a pure decision over a `Snapshot`) where the sign-in belongs, writes
// the secret outside the store's write lock, and commits only when a second decision on the then
// current `Snapshot` agrees. Removals delete the secret first and then commit, so a failed delete
// leaves the record to name the secret, and a removal whose commit failed finishes when tried again.
// Thread-safety: any thread; the operations take the credential lock, then the write lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/store/account_store.h"
#include "core/records/credential.h"

namespace lanternwick {

// The refusal of a save whose commit failed: a full disk and a check of the store read the same.
inline constexpr char kAccountMetadataUnsaved[] = "Account metadata could not be saved";

struct NewAccount {
  std::string id;
  std::string label;
  std::string pool;
  Credential credential;
  std::optional<ExternalIdentity> external_identity;
  int64_t created_at = 0;
  Provider provider = Provider::claude;
  bool update_existing = false;
  // With `update_existing`: the one saved account to update, whatever else the pool holds; the
  // save is refused when the pool no longer holds it.
  std::optional<std::string> update_id;
  AccountKind kind = AccountKind::oauth;
  // A seat another machine delegates: a sign-in the pool holds already is refused with the
  // seat's own text.
  bool delegated_seat = false;
};

// Stored credentials read outside the write lock: the credential, or the failure text.
struct FetchedCredential {
  std::optional<Credential> credential;
  std::string failure;
};
using FetchedCredentials = std::map<std::string, FetchedCredential>;

struct AccountSave {
  Account account;
  std::optional<Credential> previous_credential;
  Snapshot snapshot;
};

// Either the ids whose stored credentials must be fetched first, or the save.
struct AccountRecordDecision {
  std::vector<std::string> needs_credentials;
  std::optional<AccountSave> saved;
};

Result<AccountRecordDecision> add_account_record(const NewAccount& account, const Snapshot& snapshot,
                                                 const FetchedCredentials& fetched, const Clock& clock);

struct SaveAccountRequest {
  std::string label;
  Provider provider = Provider::claude;
  AccountKind kind = AccountKind::oauth;
  std::string pool = "default";
  Credential credential;
  std::optional<ExternalIdentity> identity;
  // On: a sign-in the pool already holds updates that account. Off: it is refused.
  bool reuse = false;
  // With `reuse`: the saved account this sign-in is for (see `NewAccount::update_id`).
  std::optional<std::string> account_id;
  // On: a Claude API key goes to the pay-per-token group instead of the pool asked for.
  bool placement = true;
  std::optional<Delegation> delegation;
};

Result<Account> save_account(AccountStore& store, const SaveAccountRequest& request);
// Saves a saved account again with a newer sign-in and `identity`, in its label, provider, kind
// and group, through `save_account` (so an account of a machine group is refused). Only that
// account is updated: one removed or moved meanwhile refuses the save ("Account not found").
Result<Account> save_account_sign_in(AccountStore& store, const Account& account, const Credential& sign_in,
                                     const std::optional<ExternalIdentity>& identity);

// Removes the account's credential, then the account and every reference to it. A credential
// that could not be deleted is the answer and nothing is removed; an item already gone counts as
// deleted, so a removal whose commit failed finishes on the next try.
Status remove_account_record(AccountStore& store, const std::string& account_id);
// The person's removal: refuses a delegated seat whose sign-in is still held.
Status remove_account_guarded(AccountStore& store, const std::string& account_id);
// The removal a delegating machine asks for when it calls its seat back: the sender is checked
// under the write lock alone, which is then let go for `remove_account_record` (a seat's sender
// key never changes while its account lives, so the answer still holds); a seat still selected by
// a group here is refused like any account.
Status remove_account_checked(AccountStore& store, const std::string& account_id, const std::string& sender_key);
// The seat delegated to this computer under that id by the machine with that sender key (compared
// byte for byte), or the refusal every operation of the delegating machine answers.
Result<Delegation> find_delegated_seat(const std::map<std::string, Delegation>& delegated,
                                       const std::string& account_id, const std::string& sender_key);
// Drops subscriptions_only entries and chain executors that name what no longer exists.
void prune_dangling_references(Snapshot& snapshot);

}  // namespace lanternwick
