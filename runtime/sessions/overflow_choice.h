// Choosing another machine for a start this computer would refuse. The headroom of an agent
// ("claude" or "codex") over an account list: the sum of 100 - used percent (never below 0) over
// its enabled accounts of that agent not in use elsewhere; here from the account store, there
// from "--json accounts list". A dispatch asks the overflow machines which would admit a board
// start, surveys the candidates' headroom in turn (passing over machines held by refusals) and
// picks the roomiest above this computer's own. `start_overflow` walks the overflow machines for
// one whose project list holds the folder's repository and whose group can still work there.
// Every question runs through the caller's ssh runner, one after another, never in parallel.
// Thread-safety: no state; any thread. Everything here blocks on ssh or files: call it off the
// loops.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "core/programs/remote_command.h"
#include "core/records/snapshot.h"

namespace lanternwick {

// The list is {"accounts":[...]} or the array itself; anything else gives 0.
double agent_headroom(const json::Value& account_list, std::string_view agent);

struct RemoteHeadroom {
  bool answered = false;
  double headroom = 0;
};

// "--json accounts list" on `machine`: not answered for a bad name or tool location, a failed
// run or an answer that is not JSON.
RemoteHeadroom remote_headroom(const std::string& machine, const RemoteTool& tool, std::string_view agent,
                               const SshRunner& runner);

// The overflow machines that would admit a board start, in list order; every one is asked, each at
// the standard place of the tool with its own data folder.
std::vector<std::string> collect_admitting_machines(const std::vector<std::string>& machines, const SshRunner& runner);

struct MachineHeadroom {
  std::string machine;
  bool answered = false;
  double headroom = 0;
};

// One entry per candidate in order: not answered, unasked, for a machine held by its refusals (3
// within half an hour) or by a hold of this request and folder, each judged at the time `clock`
// reads as that candidate's turn comes; else its remote headroom, asked of the tool at `program`
// (else the standard place) with `remote_data_dir` (else the tool's own data folder).
std::vector<MachineHeadroom> survey_dispatch_candidates(const std::filesystem::path& data_dir,
                                                        const std::vector<std::string>& candidates,
                                                        const std::string& request, const std::string& folder,
                                                        const std::optional<std::string>& program,
                                                        const std::optional<std::string>& remote_data_dir,
                                                        std::string_view agent, const Clock& clock,
                                                        const SshRunner& runner);

// The answered machine of greatest headroom strictly above `own`, in the total order of doubles;
// the later one on a tie.
std::optional<std::string> pick_roomiest_machine(const std::vector<MachineHeadroom>& survey, double own);

// {"folder","machine","why"}: the machine and its folder of the repository, or why none
// ("no_overflow_machine", "protected_member", "isolated_organization", "no_origin",
// "no_machine_with_room"). Each machine's tool is asked at its standard place with its own data
// folder. Logs "start_overflow" once machines were walked.
json::Value choose_overflow_machine(const std::filesystem::path& data_dir, const Snapshot& snapshot,
                                    const std::string& working_directory, std::string_view provider, const Clock& clock,
                                    const SshRunner& runner);

}  // namespace lanternwick
