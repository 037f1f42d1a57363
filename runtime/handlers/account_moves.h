// `move_account` and `move_root`: one stored account into another group, back to the default group, or (a Claude
// API key) into the pay-per-token group; a repository root with the folders derived from it from
// one group to another, or into a second group as well. The groups themselves change only through the
// `project_edit` that the caller runs for this operation (`NestedEdit`: the executor's own run of
// that operation, in the caller's context), so its checks and events hold here too.
// Thread-safety: any thread; blocks on the store (run it through the blocking bridge). No lock is
// held while the nested edit runs.
#pragma once

#include <functional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"

namespace lanternwick {

namespace move_message {
inline constexpr char kAccountNotFound[] = "Account not found.";
inline constexpr char kKeyStaysInTokens[] =
    "A Claude API key is never moved or shared into another group: it belongs in the pay-per-token group, under "
    "its daily ceiling. Move it there, or remove the account.";
inline constexpr char kNoSuchPool[] = "No project uses that pool. Choose a project, or Default.";
inline constexpr char kNoSuchGroup[] = "No project uses that pool. Choose a project.";
inline constexpr char kNotHeldThere[] = "That group does not hold this repository. Choose one of the groups it is in.";
inline constexpr char kInsideFolder[] = "This repository is inside a folder of a project. Move that folder instead.";
inline constexpr char kOnlyRepository[] =
    "This is the project's only repository. Add another folder to the project first, or delete the project.";
}  // namespace move_message

using NestedEdit = std::function<Result<json::Value>(const op::ProjectEdit&)>;

// Moves the account to `pool` (a group's pool, "default" or "tokens"). Answers "from", "id",
// "moved", "pool" and, after a move, the organization warnings about its new group ("warnings",
// left out when there are none).
Result<json::Value> run_move_account(AccountStore& store, const std::string& id, const std::string& pool,
                                     const NestedEdit& edit);

// Moves (or, with `also`, adds) the repository at `request.folder` with its derived folders.
// Answers "folder", "folders", "from", "moved", "pool" and, for an addition made with `also`,
// "also". A failed addition after the removal puts the folders back into the source group.
Result<json::Value> run_move_root(AccountStore& store, const op::MoveRoot& request, const NestedEdit& edit);

}  // namespace lanternwick
