// The analytics events of account and group changes: which change an operation makes (decided
// from the request and the store before it runs), and the events recorded after it succeeded or
// after the rotation switched an account. "account_added" and "account_removed" come from the
// difference between the saved known accounts and the store, so an account added while usage
// counts were off is never reported later.
// Thread-safety: every call blocks (store, installation record, state file); asynchronous callers
// use the blocking bridge. `track_known_accounts` holds the handle's state lock while it
// prepares events (state, then session and queue locks).
#pragma once

#include <optional>
#include <string>

#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/analytics_handle.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

struct AccountEventRecord {
  enum class Kind { accounts_changed, account_switched, project_changed };
  Kind kind = Kind::accounts_changed;
  std::string word;      // the method, the target of a switch, or the change
  std::string provider;  // for a switch
};

// The record of `operation`, or none for an operation that changes no account or group. An
// `activate_native` of an account the store does not hold (or an unreadable store) gives none.
std::optional<AccountEventRecord> operation_account_event(const Operation& operation, const AccountStore& store);

// Prepares the record's events; nothing without a handle. True when events wait in the queue,
// so the caller starts a flush.
bool record_account_events(RuntimeState& runtime, const AccountEventRecord& record);

// "account_switched" with "cause", "provider" and "target".
void record_account_switched(AnalyticsHandle& handle, const std::string& provider, const std::string& target,
                             const std::string& cause);

// Compares the known accounts with `snapshot`'s: while switched on (and the installation record
// can be had) one "account_added" or "account_removed" per difference; the new known accounts
// are saved whenever they differ. Nothing while no known accounts are tracked yet.
void track_known_accounts(AnalyticsHandle& handle, const Snapshot& snapshot, const std::string& method);

}  // namespace lanternwick
