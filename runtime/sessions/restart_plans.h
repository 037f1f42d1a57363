// Restart waves as the person and the agents ask for them: the plan (which running Claude Code
// sessions a wave would end at the end of their turn and resume as themselves, which it leaves
// out and why, and the digest that seals that choice), applying an unchanged plan as a new wave,
// the status of a wave and cancelling what has not started yet.
// Thread-safety: no state; any thread. Every call blocks (the plan runs one host exchange per
// hosted session, in parallel, each up to the host client's time-out); run them on the blocking
// bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/sessions/restart_waves.h"
#include "platform/user_folders.h"
#include "runtime/sessions/agent_sessions.h"

namespace lanternwick {

namespace restart_message {
inline constexpr char kNoWave[] = "No restart wave has run on this computer.";
inline constexpr char kNeedsService[] = "Start the desktop app or 'lanternwick serve' first: the restart wave runs in it.";
inline constexpr char kNoReason[] = "Say why the sessions restart, in a few words.";
inline constexpr char kRunning[] = "A restart wave is already running. Wait for it to finish, or cancel it first.";
inline constexpr char kChanged[] =
    "The sessions changed since that plan was made. Make a new plan, check it, then apply it.";
}  // namespace restart_message

enum class HostStatus { answering, too_old, busy };

struct HostProbe {
  std::string launch_id;
  HostStatus status = HostStatus::too_old;
};

// Which agent home and credential variables a process was started with.
struct HomeMarkers {
  bool config_set = false;
  bool config_is_registry_home = false;
  bool credential_set = false;
};

// What a plan is decided from.
struct PlanFacts {
  std::vector<AgentSessionRow> sessions;
  std::optional<std::string> caller;
  std::set<std::string> limited;  // open recovery stops
  std::set<std::string> waiting;  // held by their session monitor
  std::map<std::string, HostProbe> hosts;
  std::set<std::string> cannot_resume;
  std::map<std::string, std::optional<std::filesystem::path>> homes;
};

struct RestartPlan {
  std::vector<WaveEntry> restart;
  std::vector<WaveSkip> skipped;
  std::optional<std::string> caller;
};

// The markers of a process's command line and environment (`text`, words joined by spaces).
HomeMarkers home_markers(std::string_view text, const std::filesystem::path& registry_home);

// The agent home a session can be resumed on, or none when it cannot be told.
std::optional<std::filesystem::path> known_agent_home(const std::filesystem::path& registry_home,
                                                      const std::optional<std::filesystem::path>& launch_home,
                                                      const std::optional<HomeMarkers>& markers,
                                                      const std::optional<std::filesystem::path>& own_home);

// Gathers the facts; never fails (what cannot be read counts as empty).
PlanFacts plan_restart_wave(const std::filesystem::path& data_folder, std::optional<uint32_t> caller_pid, int64_t now,
                            const Clock& clock = system_clock(), const platform::EnvLookup& env = platform::process_env);

// The restart and skipped lists, each sorted by session id; one row per session id.
RestartPlan restart_eligibility(const PlanFacts& facts);

// `sessions_restart_plan`'s answer.
json::Value restart_plan_command(const std::filesystem::path& data_folder, std::optional<uint32_t> caller_pid,
                                 int64_t now, const Clock& clock = system_clock(),
                                 const platform::EnvLookup& env = platform::process_env);

// Writes a new wave of the lists with every entry "pending" and logs "restart_wave" "started"
// (with `log_reason` when given).
Result<RestartWave> start_restart_wave(const std::filesystem::path& data_folder, const RestartPlan& plan,
                                       const std::string& reason, const std::optional<std::string>& log_reason,
                                       int64_t now);

// `sessions_restart_apply`: a fresh plan whose digest equals `digest` becomes a new wave.
Result<json::Value> restart_apply_command(const std::filesystem::path& data_folder, std::string_view digest,
                                          std::string_view reason, std::optional<uint32_t> caller_pid, int64_t now,
                                          const Clock& clock = system_clock(),
                                          const platform::EnvLookup& env = platform::process_env);

// `sessions_restart_status`: the named wave, or the newest.
Result<json::Value> restart_status_command(const std::filesystem::path& data_folder,
                                           const std::optional<std::string>& wave, int64_t now);

// `sessions_restart_cancel`: the wave's "pending" entries become "cancelled", under the wave lock.
Result<json::Value> restart_cancel_job(const std::filesystem::path& data_folder, const std::string& wave, int64_t now);

}  // namespace lanternwick
