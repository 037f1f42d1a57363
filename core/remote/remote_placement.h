// Giving an account that moved to another machine the same organizations there: the
// organizations it was assigned here that the other machine lacks are made there by name, then
// the account (under its id there) is assigned to them, all through the other machine's tool.
// The placement never fails its caller: a command that does not answer leaves the answer
// "carried" false with the command the person can run instead.
// Thread-safety: no state; any thread. Every call blocks on ssh for its commands.
#pragma once

#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/programs/remote_command.h"
#include "core/records/snapshot.h"

namespace lanternwick {

inline constexpr char kPlacementNotDone[] =
    "The account moved, but the other machine did not place it in its organizations. Assign it there with "
    "lanternwick org assign.";

// Runs the other machine's tool with the given arguments; its output, or a failure.
using ToolRunner = std::function<Result<std::string>(const std::vector<std::string>& args)>;

// A runner over `ssh` for `machine`: the tool's command line built from `tool` and the arguments.
ToolRunner tool_runner(const std::string& machine, const RemoteTool& tool, SshRunner ssh);

// Null when the account's organizations were not assigned here; else {"carried", "contexts"}
// with "reason" when a command did not answer.
json::Value place_in_remote_organizations(const Snapshot& snapshot, const Account& account,
                                          const std::string& remote_id, const ToolRunner& run);

// The placement of an account whose newest grant names its id on `machine` (after a change of
// its organizations here): a refused tool path is a message, an unknown account null.
Result<json::Value> place_moved_account(const std::string& account_id, const std::string& machine,
                                        const std::string& remote_id, const RemoteTool& tool,
                                        const Snapshot& snapshot, SshRunner ssh);

}  // namespace lanternwick
