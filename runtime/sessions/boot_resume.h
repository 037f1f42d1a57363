// Continuing, once per boot, the Claude Code sessions that a restart of the computer cut off in
// the middle of a turn: the pass that picks them from the ledger of the previous boot, their
// launch records and transcripts, and continues up to five in place under session hosts,
// writing each decision to "boot-resume.jsonl"; the continuation of one session; the report of
// the boot resume operation; and the tick's upkeep of the ledger "boot-live.json", which the
// service's orderly stop closes with its stop time.
// Thread-safety: any thread, but everything blocks (files, /proc, session hosts), so the tick's
// own thread or the blocking bridge calls it. The pass runs once per process (a process-wide
// flag); the set of data folders whose service is stopping is behind its own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

// Continues `session_id` (which ran under `old_launch_id` before the restart) in place under a
// session host and gives the new launch id. Failures: "no_cli" without the tool, "not_ours" when
// the data folder's own sign-in is off and the session's agent home is not inside it, "no_script"
// when the resume handed back no script, else the resume's or the host's message. A host that
// reports a failure still counts when its session record appears within 2 seconds; otherwise the
// new launch is marked ended "not_started".
Result<std::string> continue_after_boot(const std::filesystem::path& data_folder, int64_t now,
                                        std::string_view session_id, std::string_view old_launch_id,
                                        const Clock& clock = system_clock());

// The pass for the boot that started at `boot`: {"continued":[],"reason":"no_earlier_boot"}
// without a ledger of an earlier boot, {"continued":[],"reason":"too_late"} more than six hours
// after the boot, else {"continued":[{"launch_id","session"}...],"skipped":[session ids]}.
json::Value resume_after_boot(const std::filesystem::path& data_folder, int64_t boot, int64_t now,
                              const Clock& clock = system_clock());

// {"boot_time","last_look","max_per_boot","recent","settings","supported","window_minutes"};
// the setting's read message when it cannot be read.
Result<json::Value> boot_resume_command(const std::filesystem::path& data_folder);

// The tick's step once the scan is complete and the boot time known: the pass on the first such
// call in this process when the setting reads as on, then the ledger rewritten for `boot` when
// the Claude Code sessions of `sessions` (one per launch id, the first started) changed, it names
// another boot or a stop, or it is 30 minutes old. Nothing is written for a data folder whose
// service is stopping. `processes` gives each agent process's session id.
void keep_boot_records(const std::filesystem::path& data_folder, int64_t now, int64_t boot,
                       const json::Value& sessions, const std::vector<std::pair<std::string, uint32_t>>& processes,
                       const Clock& clock = system_clock());

// The service's orderly stop: the tick no longer writes the folder's ledger, and a ledger of
// `boot` is written again with "stopped_at" `now`.
void mark_boot_live_stopped(const std::filesystem::path& data_folder, std::optional<int64_t> boot, int64_t now);

}  // namespace lanternwick
