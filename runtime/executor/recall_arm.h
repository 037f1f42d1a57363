// `recall_account` for a Claude or Codex account that lives on another machine (a Kimi Code
// account takes its own road): the machine, its tool and the account's id there are found from
// the request and the seat records; that machine surrenders the sign-in over ssh (through its
// restricted entry for a delegated seat), which is stored here and the account marked as used
// here; the provider is asked here, the sign-in held before tried once more when the one that
// came back does not answer and the one held is not the one lent; then the copy there is removed
// and the call back recorded. An account called back into a named group leaves its machine's
// group for it before that machine is asked, and stays there when a later step fails. A sign-in that answers neither way goes back
// to the other machine with this computer's records, the account into the machine's group again.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/executor/send_arm.h"

namespace lanternwick {

namespace recall_message {
inline constexpr char kCameBackSilent[] =
    "The sign-in came back but the provider did not answer it here. It went back to the other machine.";
inline constexpr char kLeaseEndedThere[] =
    "The other machine removed the seat's sign-in 30 days after its lease ran out. The sign-in kept here did not "
    "answer; sign in to this account again.";
inline constexpr char kOlderThere[] =
    "The other machine runs a Lanternwick older than 0.7.94, which keeps an account its group uses alone. Update "
    "Lanternwick there, then call the account back again.";
}  // namespace recall_message

// What the other machine answered when asked to surrender a sign-in: the sign-in it gave back,
// that it had already removed it (its seat's lease ended), its refusal (the reply line it gave,
// told as "older there" when it keeps an account its group uses alone), or nothing usable.
struct SurrenderAnswer {
  enum class Kind { unusable, given_back, lease_ended, refused };
  Kind kind = Kind::unusable;
  Credential sign_in;   // given_back
  std::string refusal;  // refused: the text for the person
};
SurrenderAnswer read_surrender_answer(std::string_view text, Provider provider);

Task<Result<json::Value>> recall_account_arm(op::RecallAccount request, std::shared_ptr<AccountStore> store,
                                             std::filesystem::path data_dir, NestedRun nested,
                                             const TaskContext& context);

}  // namespace lanternwick
