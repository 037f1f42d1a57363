// The session watch of this computer: the findings that need the person (a provider session that
// runs in two or more processes, "duplicate"; a launch whose session vanished without ending,
// "gone"; a dispatched session that wrote nothing for half an hour, "stuck"), their record
// "session-watch.json" (each with its first sighting, a duplicate's copies and the copy to close),
// and the tick that refreshes the live session registry and the record once a minute on a thread
// of its own.
// Thread-safety: `compute_watch_findings` is pure. Writers of "session-watch.json" hold
// `session_watch_lock()` across their read, change and write; readers take no lock. One tick runs
// at a time; `start_session_watch_tick` may be called from any thread (the monitor's pass).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/mutex.h"
#include "core/limits/usage_windows.h"
#include "runtime/sessions/session_list.h"

namespace lanternwick {

// The kind, a colon and the finding's "launch_id" text, else its "session_id" text, else nothing.
std::string finding_identity(const json::Value& finding);

// {"workflow","request","project"} of a launch record.
json::Value launch_task_json(const json::Value& record);

// The findings over the live sessions (objects with "pid", "folder", "launch_id", "quiet_minutes"),
// the launch records, the (provider session id, pid) pairs of the agent processes and `now`:
// duplicates by session id, then gone and stuck in the order of the records. Without a complete
// view (`not_degraded` false) nothing is "gone".
std::vector<json::Value> compute_watch_findings(const json::Value& live_sessions, const std::vector<json::Value>& launches,
                                                const std::vector<std::pair<std::string, uint32_t>>& processes,
                                                int64_t now, bool not_degraded);

// The launch's parent: "launched_by"."parent" when a text, else the last of "continued_from" when
// that is a text; none otherwise.
std::optional<std::string> launch_parent(const json::Value& record);

// The watch document of one session list at `now`: "live" (one row per live session with its
// session id, pool, account, surface, parent and task), "launches" (the launches of the last day,
// newest first, with their state), "counts", "findings", and the view's "observed_at" and
// "degraded" copied.
json::Value run_session_watch(const SessionList& list, int64_t now);

Mutex& session_watch_lock();

// The recorded findings: "findings" of "session-watch.json" (read privately and whole); empty for
// a missing or malformed file.
std::vector<json::Value> session_watch_file(const std::filesystem::path& data_folder);

// Under `session_watch_lock()`: each gone Claude Code session whose transcript shows its last
// turn ended is dropped, its launch closed as "exited" ("launch_finished" {"outcome":"end_turn"});
// a gone session cut off mid-turn (its transcript written more than 30 s after its last turn, no
// /exit or /quit) becomes "continuable" and gets a continue offer unless something resumed or
// handled it since its launch; an open offer of a session in `running` is taken; offers older than
// seven days go; then the findings are recorded: "first_seen" carried by identity, a
// "session_watch" event for each new identity, and the file rewritten only when the findings
// changed.
void settle_and_record_findings(const std::filesystem::path& data_folder, int64_t now,
                                std::vector<json::Value> findings, const std::set<std::string>& running,
                                const Clock& clock = system_clock());

// The person continued `session_id`: under `session_watch_lock()`, its open continue offer gets
// "taken_at" `at` (a taken offer keeps its first time), and each recorded finding of the session
// still "continuable" becomes not continuable, the rest of the file kept as it was. Nothing is
// written where nothing changed; failures are not reported.
void mark_session_taken(const std::filesystem::path& data_folder, std::string_view session_id, int64_t at);

// Under `session_watch_lock()`, removes every recorded finding with this identity, the rest of the
// document kept as it was; nothing is written when none matched or the file cannot be read.
void drop_watch_findings(const std::filesystem::path& data_folder, std::string_view identity);

}  // namespace lanternwick
