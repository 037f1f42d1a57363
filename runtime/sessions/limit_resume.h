// The limit resume: the Claude Code sessions of this computer that stopped on a usage limit
// (idle or waiting in their terminal, the limit error as the newest turn of their transcript) are
// continued as the same session once an account or a model of their group has room, in place or
// in another configuration folder with their history copied there, in a terminal window or under
// a session host. Each pass first settles the resumes an earlier pass began and did not finish,
// then lets the planner decide per session: settle for a minute, wait for room (recorded in
// "limit-waits.json" and journalled "no_room" once per stop), leave it for now, or act: an intent
// line in "duty.jsonl", the session's processes stopped, the resume, the outcome line. At most
// three sessions are acted on per pass.
// Thread-safety: any blocking thread; the pass runs on the session-watch tick's thread. The
// transcript cache is process-wide under its own lock, held only to copy it in and out;
// `own_home_seen_at` is an atomic the usage windows step reads. A pass blocks while it stops
// processes (about ten seconds each at worst) and resumes sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/limits/resume_place.h"
#include "core/limits/transcript_limits.h"
#include "core/limits/usage_windows.h"
#include "core/programs/processes.h"
#include "core/sessions/limit_waits.h"

namespace lanternwick {

inline constexpr char kLimitResumeNote[] =
    "Lanternwick continued this session after it stopped on a usage limit, now on an account or a model with room. "
    "Continue the task from where you left off.";

// When a pass last found a limited session on the person's own sign-in while the usage windows
// named no own account (Unix seconds, 0 at start). While it is under 600 s old the usage windows
// step looks the own account up.
std::atomic<int64_t>& own_home_seen_at();

// True while `seen_at` asks the usage windows for the own Claude account at `now`.
bool own_account_wanted(int64_t seen_at, int64_t now);

// One live Claude Code session stopped on a usage limit.
struct LimitedSession {
  std::string session;
  std::string folder;
  std::string config;
  std::string host;
  uint32_t pid = 0;
  std::optional<uint64_t> start_ticks;  // the process's start, for the checked stop
  LimitHit limit;
};

// How the limit resume reaches the world; tests pause without waiting.
struct LimitResumeWorld {
  Pause pause = pause_thread;
};

// Continues a session whose process has ended in the target's configuration folder (copying its
// transcript there first when the target moves it), under a session host when hosted. Gives the
// hosted launch id (none for a terminal window) or the failure text. `now` is `clock`'s reading.
Result<std::optional<std::string>> resume_limited_session(const std::filesystem::path& data_folder, int64_t now,
                                                          const Clock& clock, const std::string& session_id,
                                                          const std::string& folder,
                                                          const ResumeTarget& target,
                                                          const LimitResumeWorld& world = {});

struct LimitPlan {
  json::Value report;  // {"acted","dry_run","left","waiting"}
  std::vector<LimitWait> waits;
};

// The planner over the limited sessions in order, with the journal's records (oldest first) and
// the previous pass's waits; `now` is the pass's reading of `clock`, which admits the resumes.
LimitPlan plan_limit_resume(const std::vector<LimitedSession>& sessions, const ResumeContext& context,
                            const std::vector<json::Value>& journal, const std::vector<LimitWait>& previous,
                            int64_t now, const Clock& clock, const std::filesystem::path& data_folder,
                            const LimitResumeWorld& world = {});

// One pass at `now` with the usage windows the monitor publishes, read once the sessions are found
// (none, or none fresh at `now`: nothing is planned and the early answer
// {"acted":[],"dry_run":false,"found","room":"unknown"} comes back). Never fails.
json::Value run_limit_resume(const std::filesystem::path& data_folder, int64_t now, const Clock& clock,
                             const UsageWindows* windows, const LimitResumeWorld& world = {});

// The tick's limit resume step: at most once a minute (the process-wide time of the last start,
// `limit_resume_step_started_at`, 0 at first, taken in one atomic step), the pass when the duty
// settings read and are on; with them off or unreadable the limit waits are cleared instead.
std::atomic<int64_t>& limit_resume_step_started_at();
void run_limit_resume_step(const std::filesystem::path& data_folder, int64_t now, const Clock& clock,
                           const UsageWindows* windows, const LimitResumeWorld& world = {});

}  // namespace lanternwick
