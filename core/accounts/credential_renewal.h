// Replacing a stored sign-in after it was first saved: a renewal that brings new tokens, the
// agent tool's profile learned later, a credential brought back from a backup, and a sign-in made
// again without the person (the headless sign-in); and the selection with a switch moment that
// automatic switches use. Each replacement holds the credential lock for its whole sequence and
// reads the stored sign-in again under it before writing, so only the holder of the old refresh
// token replaces it and a concurrent renewal is never overwritten. The store's write lock is taken
// only for the short steps on account records, never across a storage call.
// Thread-safety: any thread; every call blocks on the credential storage.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "core/records/account_records.h"
#include "core/records/credential.h"
#include "core/store/account_store.h"

namespace lanternwick {

struct PropagatedRenewal {
  std::vector<std::string> updated;
  std::vector<std::string> skipped;  // held the old refresh token, but another provider account
};

// Replaces the credential of every OAuth account of `provider` whose stored refresh token is
// `old_refresh_token`. With `provider_account_id`, an account whose external identity names
// another provider account is skipped and keeps its credential.
Result<PropagatedRenewal> propagate_renewed_credential(AccountStore& store, Provider provider,
                                                   const std::string& old_refresh_token, const Credential& renewed,
                                                   const std::optional<std::string>& provider_account_id);

// The same without a provider account id; "Credential changed during refresh" when no account
// held the old refresh token any longer.
Result<std::vector<std::string>> update_account_credential(AccountStore& store, Provider provider,
                                                           const std::string& old_refresh_token,
                                                           const Credential& renewed);

// Stores the Claude Code profile with the account's credential. False: it already had one, and
// nothing was written.
Result<bool> learn_native_profile(AccountStore& store, const std::string& account_id,
                                  const json::Value& native_context);

// Writes the backup's credential unless the stored one is valid for the account. True: written.
Result<bool> restore_account_credential(AccountStore& store, const std::string& account_id,
                                        const Credential& backup);

struct SignInTarget {
  std::string account_id;
  std::optional<std::string> label;
};

// Writes one new sign-in to every target and updates their records; a failure part-way puts the
// previous credentials back. Gives the updated accounts.
Result<std::vector<Account>> save_headless_sign_in(AccountStore& store, Provider provider,
                                                   const std::vector<SignInTarget>& targets,
                                                   const Credential& credential, const ExternalIdentity& identity);

// Selects the account for the group with the given switch moment; whether the selection changed
// is not reported.
Status select_account_quietly(AccountStore& store, Provider provider, const std::string& pool,
                              const std::string& account_id, int64_t switch_moment);

}  // namespace lanternwick
