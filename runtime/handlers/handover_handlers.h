// Handing a subscription sign-in over to another of the person's computers, and receiving one.
// `hand_over` checks that the account may go, builds its signed hand-over record, marks the
// account used elsewhere (which turns it off here) and answers the record; the executor then
// appends the "handed_over" seat record. `receive_handover` reads a record, checks its signature
// against the key the person names and previews it; with apply it starts a sign-in in the
// record's group and keeps the identity that sign-in must finish as (in the sign-in folder's
// record too, so a restart of the service does not forget it).
// Thread-safety: blocking (the store, the credential storage, files); run through the bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

namespace handover_message {
inline constexpr char kAccountNotFound[] = "Account not found";
inline constexpr char kOnlySignIns[] =
    "Only an account you sign in to can be handed over. Give an API key through your vault.";
inline constexpr char kAlreadyElsewhere[] = "This account is already used elsewhere or turned off here.";
inline constexpr char kInCli[] =
    "The ordinary Claude Code or Codex here is signed in to this account. Sign it in to another account first.";
inline constexpr char kBadPlace[] = "Say where it works in at most 80 characters, on one line.";
inline constexpr char kNotSignedByKey[] =
    "This hand-over file is not signed by the key you named, or it changed after it was signed.";
inline constexpr char kNameTheKey[] =
    "Name the giver's published key (lanternwick settings signer on their computer) to start this sign-in.";
inline constexpr char kAlreadyHeld[] = "This computer already holds this sign-in. There is nothing to receive.";
}  // namespace handover_message

// {"record", "marked_elsewhere": true, "location"}; `at` is the hand-over's time.
Result<json::Value> run_hand_over(const std::filesystem::path& data_dir, AccountStore& store, const std::string& id,
                                  const std::string& to, int64_t at);

// `runtime` null: a process without the service's sign-ins (apply is refused after the checks).
Result<json::Value> run_receive_handover(AccountStore& store, RuntimeState* runtime, const op::ReceiveHandover& request);

}  // namespace lanternwick
