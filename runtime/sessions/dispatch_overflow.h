// Other computers of the person that take board work while this one is full: the overflow
// machines named in "dispatch-overflow.json" (never written here), and the overflow look. While
// this computer refuses board starts, the monitor starts one look at a time on its own thread
// "overflow-look"; a look asks the machines in turn, over ssh, whether they would admit a board
// start ("--json capacity" of the tool at its standard place there, with its own data folder),
// and the latest answer is kept in memory per data folder (at most one look per 30 s for a
// folder). The capacity answer reports a recent admission elsewhere (at most 60 s old), and the
// dispatch records the looks it makes itself.
// The look trusts a capacity view built from the session list the session watch last took (under
// 75 s old, memoised by its stamp), and else builds the capacity report afresh.
// Thread-safety: any thread. The look map and the capacity memo each have a process-wide lock,
// held only to copy in or out, never over ssh or files; the look-running flag is atomic. Looks,
// questions and views block on ssh, files and /proc: call them off the loops.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "core/programs/remote_command.h"

namespace lanternwick {

inline constexpr char kOverflowMachinesFile[] = "dispatch-overflow.json";
inline constexpr int64_t kLookSpacingSecs = 30;
inline constexpr int64_t kRecentAdmissionSecs = 60;
inline constexpr int64_t kOverflowListAgeSecs = 75;
// A machine with this many refusals of remote requests, the last within the hold, is not asked.
inline constexpr uint32_t kRemoteHoldCount = 3;
inline constexpr int64_t kRemoteHoldSecs = 1800;

// The valid machine names of "machines", in file order (repeats kept); empty when the file is
// missing, unreadable, no JSON object or has no list.
std::vector<std::string> load_overflow_machines(const std::filesystem::path& data_dir);

struct OverflowLook {
  std::optional<std::string> admitted_by;
  std::string here_from;  // "kept", "fresh" or "dispatch"
  int64_t at = 0;
  std::optional<bool> here;  // none: unknown
};

void record_overflow_look(const std::filesystem::path& data_dir, const OverflowLook& look);
void forget_overflow_look(const std::filesystem::path& data_dir);
// The admitting machine and the look's time when 0 <= now - at <= 60.
std::optional<std::pair<std::string, int64_t>> recent_overflow_admission(const std::filesystem::path& data_dir,
                                                                          int64_t now);
// {"admitted_by","at","here","here_from"}, or null without a look.
json::Value overflow_look_view(const std::filesystem::path& data_dir);

// The look made by a dispatch that found this computer refusing: here false, from "dispatch".
void note_dispatch_overflow(const std::filesystem::path& data_dir, const std::optional<std::string>& admitted_by,
                            int64_t now);

// The tool's JSON answer to `args` on `machine`, or none when the tool location fails its check,
// the run fails or its output is not JSON.
std::optional<json::Value> remote_json_command(const SshRunner& runner, const RemoteTool& tool,
                                               const std::string& machine, const std::vector<std::string>& args);

enum class MachineAnswer { admits, refuses, no_answer };

// "--json capacity" there: no session limit ("cap" missing or null) admits; else its own
// "board_admitted_here" (or "board_admitted") must be true. A bad name or no JSON: no answer.
MachineAnswer ask_machine_admits(const std::string& machine, const RemoteTool& tool, const SshRunner& runner);

// The capacity view over the session list the session watch took for this folder less than
// 75 s ago, group caps applied; none without such a list or when it is degraded.
std::optional<json::Value> overflow_capacity(const std::filesystem::path& data_dir, int64_t now, const Clock& clock);

// One look at `now`, the monitor's reading of `clock` (see the top of this file); logs
// "overflow_look" when it asked.
void run_overflow_look(const std::filesystem::path& data_dir, int64_t now, const Clock& clock,
                       const SshRunner& runner);

// The monitor's start: unless a look runs already, one on the thread "overflow-look" with ssh
// under two minutes. False when none was started. `clock` must outlive the look.
bool start_overflow_look(const std::filesystem::path& data_dir, int64_t now, const Clock& clock);

// The overflow figures of the capacity answer: with overflow machines configured,
// "board_admitted_here" (the report's own "board_admitted"), "overflow" and "overflow_look"; a
// recent admission elsewhere turns a limited report's false "board_admitted" to true.
void add_overflow_figures(json::Value& report, bool configured,
                          const std::optional<std::pair<std::string, int64_t>>& admission, const json::Value& look);

}  // namespace lanternwick
