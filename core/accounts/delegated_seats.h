// Seats another machine delegated to this computer (the store's `delegated`: an account of one of
// this computer's groups, used only here, under a lease of whole hours that only the delegating
// machine extends or calls back), and accounts given to an agent (the store's `assigned_to`).
// The rules every later change keeps for seats are the commit checks; this module holds the
// changes themselves.
// Thread-safety: any thread; none may be called while holding the store's write lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/credential.h"
#include "core/store/account_store.h"

namespace lanternwick {

namespace seat_message {
inline constexpr char kLeaseHours[] = "Give the lease in whole hours, from 1 to 720.";
inline constexpr char kPurged[] =
    "This seat's sign-in was removed from this computer 30 days after its lease ran out. The machine that delegated "
    "it signs in to the account again and delegates it again.";
}  // namespace seat_message

struct SeatGrant {
  std::string label;
  Provider provider = Provider::claude;
  std::string pool;
  Credential credential;
  std::string sender_key;            // 44 characters of standard base64 for 32 bytes, kept as sent
  std::optional<std::string> from;   // the delegating machine's name
  uint32_t lease_hours = 0;
};

// Saves the seat as an OAuth account of the group with its delegation; the saved account.
Result<Account> add_delegated_seat(AccountStore& store, const SeatGrant& grant);

// Extends the seat's lease to now plus `hours`; an ended seat comes back on ("restored"). The new
// lease end in Unix seconds.
Result<int64_t> extend_seat_lease(AccountStore& store, const std::string& account_id, const std::string& sender_key,
                                  uint32_t hours);

// Calls the seat back (switched off, its routes gone) and answers its stored sign-in for the
// delegating machine; with `undo` switches it on again unless its lease ended, and answers
// nothing. A seat whose sign-in was purged answers nothing and changes nothing.
Result<std::optional<Credential>> surrender_delegated_seat(AccountStore& store, const std::string& account_id,
                                                           const std::string& sender_key, bool undo);

// Gives the account to the agent named `agent` (trimmed), or takes it back when the name is absent
// or blank.
Status assign_account_to_agent(AccountStore& store, const std::string& account_id,
                               const std::optional<std::string>& agent);

}  // namespace lanternwick
