// Two read-only looks at another machine through its tool over ssh ("accounts list", "project
// list", "org list", one after the other): the status summary of its accounts, groups,
// organizations and hub connection, each reduced to a fixed set of members; and the check of the
// seats this computer lent there against what that machine reports, one finding per
// disagreement with a count per kind. Nothing changes on either machine.
// Thread-safety: no state; blocks for every ssh run, so callers use the blocking bridge.
#pragma once

#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/programs/remote_command.h"
#include "core/records/snapshot.h"
#include "core/remote/seat_journal.h"

namespace lanternwick {

struct RemoteState {
  json::Value::Items accounts;
  json::Value::Items projects;
  json::Value organizations;  // the whole "org list" answer
};

// One JSON answer of the tool there, or the did-not-answer message.
Result<json::Value> run_remote_json(const std::string& machine, const RemoteTool& tool,
                                    const std::vector<std::string>& words, const SshRunner& runner);
Result<RemoteState> read_remote_state(const std::string& machine, const RemoteTool& tool, const SshRunner& runner);

// {"accounts", "groups", "kestrelmoor", "organizations", "target"}.
Result<json::Value> remote_check_command(const std::string& machine, const RemoteTool& tool, const SshRunner& runner);

// {"counts", "findings", "moved_there", "target"}; `seats` oldest first.
Result<json::Value> remote_check_findings(const Snapshot& snapshot, const std::vector<Seat>& seats,
                                          const std::string& machine, const RemoteTool& tool,
                                          const SshRunner& runner);

}  // namespace lanternwick
