// Handing one of this computer's subscription accounts to another machine and taking it back:
// the hand-out (the groups that had it selected move to the best replacement, the account is
// marked in use elsewhere with a note, and its newest sign-in is answered as the provider's own
// document), the bring-back that clears the mark, the return of a lent account with the sign-in
// the borrower holds, and the surrenders built on them: of an own account a call back asks for,
// and of a seat the calling machine delegated here.
//
//   auto answer = hand_out_account(store, id, "called back", false, now, wait);
//   // {"credential": {...}, "groups_left_without_account": [...], "provider": "claude"}
//
// Thread-safety: any thread; every call blocks on the store and the credential storage and takes
// their locks itself. `RenewalWait` may block (at most its own limit); no lock is held across it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/snapshot.h"
#include "core/store/account_store.h"

namespace lanternwick {

namespace hand_out_message {
inline constexpr char kDelegatedSeat[] =
    "This seat was delegated to this computer by another machine, so it cannot be moved or handed on. Only that "
    "machine calls it back.";
inline constexpr char kNotSubscription[] =
    "Only a Claude or Codex subscription sign-in moves this way. Give an API key through your vault.";
inline constexpr char kElsewhereOrOff[] = "This account is already used elsewhere or turned off here.";
inline constexpr char kOwnToolSignedIn[] =
    "The ordinary Claude Code or Codex here is signed in to this account. Sign it in to another account first.";
inline constexpr char kNotLent[] = "This machine did not lend that account, or it was already given back.";
inline constexpr char kNotTheLentSignIn[] =
    "The sign-in given back is not the one this machine lent. Nothing changed; the account stays lent.";
inline constexpr char kNoCallBackMark[] =
    "This account was not given back by a call back here, so its mark stays. Nothing changed.";
inline constexpr char kNoSeat[] = "This computer holds no seat with that id that the calling machine delegated.";
}  // namespace hand_out_message

// The notes of an own account given up to a call back, on and off before.
inline constexpr char kCalledBackNote[] = "called back";
inline constexpr char kCalledBackOffNote[] = "called back, was off";
// A loan's note begins with these 8 bytes.
inline constexpr char kLentNotePrefix[] = "lent to ";

// Waits while a renewal spends this refresh token (the service waits at most 12 seconds).
using RenewalWait = std::function<void(const std::string& refresh_token)>;

// "lent to " and the borrower's key without control characters, cut after 40 characters.
std::string lent_note(const std::string& borrower_key);

// Hands the account out under `note`; on a failed read of its sign-in the mark is taken back
// (and the account turned off again when `turn_off_on_rollback`). Selections already moved stay.
Result<json::Value> hand_out_account(AccountStore& store, const std::string& account_id, const std::string& note,
                                     bool turn_off_on_rollback, int64_t now, const RenewalWait& wait);

// Clears the in-use-elsewhere mark; with `turn_off` the account is then switched off, else it
// becomes its group's selection when the group has none.
Status bring_account_back(AccountStore& store, const std::string& account_id, bool turn_off, int64_t now);

// Takes a lent account back with the sign-in document the borrower gives back: kept when it is a
// renewal of the lent one ({"renewed_there": true}), refused when it is another account's.
Result<json::Value> take_back_lent_account(AccountStore& store, const std::string& account_id,
                                           const std::string& document, int64_t now);

// An own account given up to another machine's call back (the hand-out's answer), or with `undo`
// taken up again ({"restored": true|false}).
Result<json::Value> run_surrender_account(AccountStore& store, const std::string& account_id, bool undo, int64_t now,
                                          const RenewalWait& wait);

// A seat the machine with `sender_key` delegated here, given back to it with its newest sign-in
// (none, with "lease_ended": true, once the sign-in was purged), or with `undo` taken up again.
Result<json::Value> run_surrender_delegated(AccountStore& store, const std::string& account_id,
                                            const std::string& sender_key, bool undo, const RenewalWait& wait);

}  // namespace lanternwick
