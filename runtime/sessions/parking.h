// Parking: ending Claude Code sessions that sat idle after recording what brings them back, and
// waking them later as the same session under a session host. The parking pass looks at every
// session of this computer, leaves each one that another rule protects under its reason word
// (a console the person uses, a protected folder or process, a question to the person, work
// still running, a usage-limit stop, a hold, a schedule, a wake-up soon, a balancing layer, a
// registry that cannot be trusted, a git write) and parks at most three of the rest, longest
// idle first: an intent line in "parking.jsonl", a "parked" line in "resumable.jsonl", the stop,
// then the outcome line. A wake resumes a parked session in place with a first message saying
// why it was stopped, and appends its "woken" line. The `parking` operation changes the settings,
// wakes a session by id or folder, runs or previews a pass and answers the parking report.
// Thread-safety: no state; any thread, never a loop. A real pass waits up to about 10.5 s per
// parked session for its process to end; a wake waits for the session host to start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/programs/processes.h"
#include "core/sessions/parking_log.h"
#include "runtime/sessions/agent_sessions.h"

namespace lanternwick {

namespace parking_message {
inline constexpr char kNoParked[] = "No parked session matches. `lanternwick parking` lists them.";
inline constexpr char kNoTool[] =
    "The lanternwick command was not found next to this app, so the session cannot be opened here. Reinstall "
    "Lanternwick, then retry.";
inline constexpr char kNotOpened[] = "The Terminal window to continue the session could not be opened.";
}  // namespace parking_message

// What a pass needs of the world besides the data folder, so that tests can stand in for it.
struct ParkingWorld {
  const Clock* clock = &system_clock();
  Pause pause = pause_thread;  // between the probes of a stopping process
};

// With `own_sign_in_off`, drops the sessions whose configuration folder does not lie inside the
// data folder (by path components), keeping the others' order.
void keep_own_home_sessions(const std::filesystem::path& data_folder, std::vector<AgentSessionRow>& sessions,
                            bool own_sign_in_off);

// The pass report {"dry_run","left","parked","refused"} (a dry run adds "candidates" and
// "candidates_rss_kb" and touches nothing), or the settings' unreadable text.
Result<json::Value> find_parking_candidates(const std::filesystem::path& data_folder, int64_t now, bool dry_run,
                                            const ParkingWorld& world = {});

// The last line of every session whose outcome is "parked" less than 7 days before `now`, by
// session id.
std::vector<json::Value> list_parked_sessions(const std::filesystem::path& data_folder, int64_t now);

// True for a "parked" line whose "folder" names `folder` (by path components).
bool is_parked_in_folder(const std::string& folder, const json::Value& line);

// Wakes a parked session in place under a session host; `by` is "person", "schedule" or "board".
// Answers {"by","folder","launch_id","woken"}.
// `now` is the request's time, read from `clock`, which admits the wake.
Result<json::Value> wake_parked_session(const std::filesystem::path& data_folder, const std::string& session_id,
                                        const std::string& by, int64_t now, const Clock& clock);

struct BoardBusy {};
using BoardPick = std::variant<std::monostate, BoardBusy, std::string>;

// The newest parked session of the folder, unless a live session works inside the folder or the
// folder was woken for the board in the last 10 minutes (busy); nothing without a parked session.
BoardPick pick_board_session(const std::filesystem::path& data_folder, const std::string& folder, int64_t now);

// Nothing, busy, or the wake answer of the session `pick_board_session` chose (a failed wake is
// nothing).
using BoardWake = std::variant<std::monostate, BoardBusy, json::Value>;
BoardWake wake_sessions_for_board(const std::filesystem::path& data_folder, const std::string& folder,
                                  const Clock& clock = system_clock());

// The session id of the folder's most recently parked session.
std::optional<std::string> parked_session_in_folder(const std::filesystem::path& data_folder,
                                                    const std::string& folder, int64_t now);

// {"disk","idle_minutes","on","parked","protect_folders"}; a parked line whose wake-up time has
// come while the disk is low carries "held":"disk_low".
Result<json::Value> parking_report(const std::filesystem::path& data_folder, int64_t now);

struct ParkingRequest {
  std::optional<bool> on;
  std::optional<uint32_t> idle_minutes;
  std::optional<std::vector<std::string>> protect_folders;
  bool run = false;
  bool dry_run = false;
  std::optional<std::string> wake;
  std::optional<std::string> wake_folder;
};

// The `parking` operation: a settings change first (from the defaults when the file cannot be
// read), then a wake by id or folder, else the report with a pass when one was asked for.
Result<json::Value> run_parking(const std::filesystem::path& data_folder, const ParkingRequest& request, int64_t now,
                                const ParkingWorld& world = {});

}  // namespace lanternwick
