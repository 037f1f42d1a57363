// The duty officer: every five minutes it reviews the agent sessions of this computer, restarts
// the ones stuck busy without progress and closes the ones idle too long or running as a surplus
// second copy, at most three per pass, each journalled in "duty.jsonl" as an intent before and an
// outcome after. It never acts on a protected session (recorded instead in "duty-intents.json")
// nor on one another part handles (recovery, limit waits, restart waves, session monitors, the
// caller or board that launched it) or that stopped on a usage limit. The `duty` operation sets
// its limits, reports what it sees and runs or dry-runs a pass.
// Thread-safety: any blocking thread. The CPU samples are process-wide under their own lock; two
// passes may overlap (the journal's lock and the intents' age keep them from acting twice). A
// pass blocks while it stops processes, about ten seconds each at worst.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/programs/processes.h"
#include "core/sessions/duty_journal.h"
#include "runtime/sessions/agent_sessions.h"

namespace lanternwick {

inline constexpr char kDutyRestartMessage[] =
    "Lanternwick restarted this session because it had stopped making progress. Continue the task from where you left "
    "off.";

// One agent session as the duty officer reviews it: the registry row with the measures no single
// source gives.
struct DutyEntry {
  AgentSessionRow row;
  std::optional<int64_t> last_activity;  // newest write of its transcript and subagent files
  std::optional<bool> cpu_quiet;         // under 2 CPU-seconds since the previous sample
  bool links_known = false;
  uint64_t child_sessions = 0;
  std::optional<std::string> launch_label;  // "caller" or "board"
  bool has_launch_row = false;
};

struct DutySessions {
  std::vector<DutyEntry> entries;
  std::set<uint32_t> duplicates;  // pids of surplus copies
};

// The reviewed sessions at `now`, `clock`'s reading, which the live sessions are read by;
// `keep_samples` replaces the stored CPU samples.
DutySessions prepare_duty_sessions(const std::filesystem::path& data_folder, int64_t now, const Clock& clock,
                                   bool keep_samples);

// Fills `cpu_quiet` against the samples of the previous keeping pass less than 661 s ago.
void sample_session_cpu(std::vector<DutyEntry>& entries, int64_t now, bool keep);

// The surplus copies: idle-old copies (idle 3900 s or more, no child process) of a session with a
// working copy, or all but the earliest started when every copy is idle-old.
std::set<uint32_t> find_duplicate_sessions(const std::vector<DutyEntry>& entries, int64_t now);

struct DutyVerdict {
  bool restart = false;  // else close
  std::string reason;    // "stuck", "idle", "idle_end" or "duplicate"
};

std::optional<DutyVerdict> duty_verdict(const DutyEntry& entry, uint32_t stuck_minutes, uint32_t idle_minutes,
                                        int64_t now, bool duplicate);
bool idle_close_due(const DutyEntry& entry, int64_t now, int64_t threshold);
// The transcript's newest deciding line is a rate-limit error whose reset passed at most 900 s ago.
bool waiting_on_rate_limit(const DutyEntry& entry, int64_t now);
bool closed_for_idle_before(const std::vector<json::Value>& journal, const std::string& session_id);

// The duty officer's intents no outcome answered, 60 to 3599 s old, in journal order.
std::vector<json::Value> unfinished_duty_intents(const std::vector<json::Value>& journal, int64_t now);
// The records that count as settled actions, in journal order.
std::vector<const json::Value*> settled_duty_actions(const std::vector<json::Value>& journal);
// Restarts a closed session in a terminal window from "duty/<id>.command"; the outcome word. The
// running sessions are looked at by `clock`, read then.
std::string duty_closed_outcome(const std::filesystem::path& data_folder, const std::string& session_id,
                                const std::string& home, const std::string& folder, bool give_message,
                                const Clock& clock);
// "intents" of "duty-intents.json"; empty when it cannot be read.
std::vector<json::Value> read_duty_intents(const std::filesystem::path& data_folder);

// One pass; the only failure is the settings' unreadable text.
Result<json::Value> run_duty_officer(const std::filesystem::path& data_folder, int64_t now, const Clock& clock,
                                     bool dry_run, const Pause& pause = pause_thread);

// The tick's duty officer step: at most once every 300 s (the process-wide time of the last
// attempt, `duty_officer_step_attempted_at`, 0 at first, taken in one atomic step, before the
// settings are read), the pass when the settings read and are on. After the clock is set back the
// step waits until the clock has passed the last attempt by 300 s.
std::atomic<int64_t>& duty_officer_step_attempted_at();
void run_duty_officer_step(const std::filesystem::path& data_folder, int64_t now, const Clock& clock);

struct DutyRequest {
  std::optional<bool> on;
  std::optional<uint32_t> stuck_minutes;
  std::optional<uint32_t> waiting_minutes;
  std::optional<uint32_t> idle_minutes;
  std::optional<uint32_t> max_age_hours;
  bool run = false;
  bool dry_run = false;
};

// The `duty` operation: a settings change, the report at `now` (`clock`'s reading), and a pass
// when asked for.
Result<json::Value> duty_operation(const std::filesystem::path& data_folder, const DutyRequest& request, int64_t now,
                                   const Clock& clock, const Pause& pause = pause_thread);

}  // namespace lanternwick
