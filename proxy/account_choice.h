// Which stored account serves a proxied request: the group's selected account, the rotation's
// pick when that one cannot serve, and the protected account that a protected session keeps
// within a group while it can serve. Also the group facts the request path asks the store.
//
//   auto chosen = run_blocking([&] { return choose_pool_account(*store, Provider::claude, "default", true, false, now); });
//
// Thread-safety: any thread. The functions that take the store block (store reads, credential
// storage reads): call them through the blocking bridge, never on a loop; those that take a
// `Snapshot` only read it, so a loop may call them. The selected account is read from the
// published `Snapshot`; only the rotation's fallback takes the store's write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/accounts/account_selection.h"
#include "core/store/account_store.h"

namespace lanternwick {

// The group's selected account when it may serve the group and its credential is usable.
std::optional<AccountWithCredential> selected_serving_account(AccountStore& store, Provider provider,
                                                              const std::string& group);
// The record part of the above, read from `snapshot` alone (no credential read; any thread): the
// group's selected account when it may serve the group, or null.
const Account* selected_serving_record(const Snapshot& snapshot, Provider provider, const std::string& group);

// Whether the group gate lets every request of the group pass without reading anything but
// `snapshot`: the group has no record, or is neither switched off nor the pay-per-token group.
// Any thread.
bool group_gate_open(const Snapshot& snapshot, const std::string& group);

// The selected account; or, for a request that proved a credential of its group, the account the
// rotation picks instead (an agents-key request gets no fallback).
std::optional<AccountWithCredential> choose_pool_account(AccountStore& store, Provider provider,
                                                         const std::string& group, bool pool_credential,
                                                         bool chat_completions, int64_t now);

// Whether the group's stored record is the pay-per-token group's: none when the store cannot be
// read, false for a group without a record.
std::optional<bool> group_charges_tokens(const AccountStore& store, const std::string& group);
bool group_charges_tokens(const Snapshot& snapshot, const std::string& group);

// For a protected session: the group's protected account with its credential while it can serve
// this request (it then serves instead of `picked_id`); otherwise the picked account becomes the
// protected one and nothing is returned. A protected account that can no longer serve appends
// "rotation" for the picked account with "protected_on_limit" (it was limited) or
// "protected_moved", also when the picked account is that same account.
// `gate_allows` tells whether an account of another group may serve the request's group.
std::optional<AccountWithCredential> protected_account_for_group(
    AccountStore& store, Provider provider, const std::string& group, const std::string& picked_id,
    bool chat_completions, AccountKind picked_kind, int64_t now,
    const std::function<bool(const std::string& own_group)>& gate_allows);

}  // namespace lanternwick
