// How one dispatched run stands, for the `dispatch_status` operation: for a run on this computer,
// from its launch record's end mark and its session's state; for a run handed to another machine,
// from that machine's answer over ssh, whose end, refusal or success it also settles here (the end
// mark, the refusal records and the request's hold).
// Thread-safety: any thread; blocks on files, so it runs through the blocking bridge.
#pragma once

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/programs/remote_command.h"
#include "runtime/state/analytics_handle.h"

namespace lanternwick {

// {"exit_code","launch_id","result":null,"state","target":null}: the state is the end mark's kind,
// else "exited" once the session has ended, else "running"; the exit code is the end mark's.
// A run on another machine answers that machine's status object ("target" its name), a refusal
// gaining "reason", "kind", "message" and "detail". `now` dates the end marks and refusals it
// settles; the session's markers are judged at `clock`'s time.
Result<json::Value> dispatch_status(const std::filesystem::path& data_folder, const std::string& launch_id,
                                    int64_t now, const Clock& clock, AnalyticsHandle* analytics,
                                    const SshRunner& ssh = ssh_runner(ssh_limit(kSshLongLimit)));

}  // namespace lanternwick
