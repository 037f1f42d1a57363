// The other machine's side of calling an account back, as this computer drives it over ssh: the
// removal of the account's copy there, proved by that machine's account list, and the undo of a
// surrender there when the sign-in that came back does not work here (the account is then
// recorded as working on that machine again).
// Thread-safety: no state; each call blocks its thread for the runner's runs, so asynchronous
// callers run it through the blocking bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/programs/remote_command.h"
#include "core/store/account_store.h"

namespace lanternwick {

// The default refusal text: an answer that is neither JSON nor the tool's failure reply line.
inline constexpr char kRemovalUnanswered[] = "ssh failed.";

// Removes `account_id` on `machine` ("accounts remove", with "--sender-key" when one is given) and,
// once that answered, proves it by the machine's account list. Never fails: {"proved", "recalled":
// true, "removed_there", "target"}, with "remove_error" when the removal did not answer done (a
// failure reply line, {"ok": false, ...} included, gives its error; a failed run without one, its
// own failure text).
json::Value remove_recalled_account(const std::string& machine, const std::string& account_id,
                                    const std::optional<std::string>& sender_key, const RemoteTool& tool,
                                    const SshRunner& runner);

// Records the account as working on `machine` again, then asks that machine to undo its surrender
// of `remote_id` ("accounts surrender ID --undo", with "--sender-key" when one is known), whatever
// it answers. Only the store's refusal fails it, and then nothing is run there.
Status run_surrender_on_machine(AccountStore& store, const std::string& account_id, const std::string& machine,
                                const std::string& remote_id, const std::optional<std::string>& sender_key,
                                const RemoteTool& tool, const SshRunner& runner, int64_t now);

}  // namespace lanternwick
