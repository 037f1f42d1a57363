// Changes of one stored account in place: label and enabled state, work on another machine,
// the provider identity learned for it, its pool (home pool, return from a machine group,
// restore), the record of a seat delegated out, and the health of its usage checks.
// Thread-safety: any thread; each operation holds the store's write lock from its copy to its
// commit (`return_from_machine_group` works inside its caller's change).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/store/account_store.h"
#include "core/records/credential.h"

namespace lanternwick {

Status edit_account(AccountStore& store, const std::string& account_id, const std::optional<std::string>& label,
                    std::optional<bool> enabled);
Status set_account_elsewhere(AccountStore& store, const std::string& account_id, bool elsewhere, int64_t now,
                             const std::optional<std::string>& location);
Result<bool> set_account_identity(AccountStore& store, const std::string& account_id,
                                  const ExternalIdentity& identity);
Result<std::optional<Account>> find_account_by_identity(AccountStore& store, Provider provider,
                                                        const std::string& pool, const ExternalIdentity& identity);
// The saved accounts of `provider` that are `identity`, at most one per group, oldest first.
Result<std::vector<Account>> current_accounts_state(AccountStore& store, Provider provider,
                                                    const ExternalIdentity& identity);

Status move_account_to_home_pool(AccountStore& store, const std::string& account_id);
// Inside a change: brings the account back from its machine group; the pool it returned to.
std::optional<std::string> return_from_machine_group(Snapshot& snapshot, const std::string& account_id,
                                                     const Clock& clock);
// For an account in a machine group: the pool ("default" or a group here) it returns to.
Status set_account_return_pool(AccountStore& store, const std::string& account_id, const std::string& pool);
// Takes an account out of the machine group it sits in and into `pool` ("default" or a group
// here) while its sign-in still lives on that machine: the in-use-elsewhere mark and the record
// of a delegated seat stay until the sign-in is back.
Status set_account_machine_group(AccountStore& store, const std::string& account_id, const std::string& pool);
Status record_delegated_out(AccountStore& store, const std::string& account_id, const DelegatedOut& record);
Result<bool> restore_account_pool(AccountStore& store, const std::string& account_id, const std::string& pool);
Status restore_group_shared_accounts(AccountStore& store, const std::string& pool,
                                     const std::vector<std::string>& account_ids);

// A credential read for a usage check: the outcome and the write generation taken before it.
struct CheckRead {
  Result<Credential> credential = Error{""};
  uint64_t generation = 0;
};
CheckRead read_credential_for_check(AccountStore& store, const std::string& account_id);
// Nothing when the stored credential is still the one the check used.
Status confirm_credential_unchanged(AccountStore& store, const std::string& account_id, const Credential& used,
                                    const CheckRead& read);
Status record_usage_health(AccountStore& store, const std::string& account_id,
                           const std::optional<Credential>& used, const std::string& status, int64_t checked_at,
                           int64_t next_check_at);

}  // namespace lanternwick
