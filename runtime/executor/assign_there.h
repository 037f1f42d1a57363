// The other machine's side of `organization_assign`: an account whose newest seat record grants
// it to another machine gets its new organizations there too, under its id there, through that
// machine's tool over ssh (up to 120 s a command). The operation runner looks the grant up before
// the executor runs and carries the assignment after it released the operation lock, so no store
// change waits for the other machine; the outcome lands under the answer's "there" and never turns
// the assignment into an error.
// Thread-safety: no state of its own; `carry_assignment_there` blocks on the store and on ssh, so
// callers run it through the blocking bridge.
#pragma once

#include <filesystem>
#include <optional>

#include "base/json/json_value.h"
#include "core/programs/remote_command.h"
#include "core/remote/seat_journal.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"

namespace lanternwick {

inline constexpr char kAssignThereUnnamed[] = "Name the account's id on the other machine; no recorded move names it.";

// The grant an `organization_assign` of this operation is carried along, read before the change;
// none for any other operation, or when the account's newest grant or recall record is no grant.
std::optional<Seat> assignment_grant(const std::filesystem::path& data_dir, const Operation& operation);

// The value of "there": {"machine", "organizations"} with "reason" when the other machine's step
// failed or no id there is known; null when the store cannot be read.
json::Value carry_assignment_there(const AccountStore& store, const Seat& grant,
                                   const SshRunner& ssh = ssh_runner(ssh_limit(kSshLongLimit)));

// Sets "there" of an object answer; any other answer stays as it is.
void put_there(json::Value& answer, json::Value there);

}  // namespace lanternwick
