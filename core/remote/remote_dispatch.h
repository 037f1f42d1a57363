// A board run handed to another machine: its request folder there ("$HOME/.orvane-dispatch/ID"),
// the run script that queues, launches and times the agent through that machine's own tool, the
// agent's instructions and result line; the hand-over itself (project list, counts, capacity,
// account list, worktree, files, start, each one ssh command), and the later read of the run's
// state and result, which also removes a clean, pushed worktree of an ended run.
// Every text of the request that enters a script is quoted or sent as input; the machine name and
// the launch id are checked before anything is sent.
// Thread-safety: no state; any thread. Both exchanges block for their ssh commands, so
// asynchronous callers run them through the blocking bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/programs/remote_command.h"

namespace lanternwick {

namespace remote_dispatch_message {
inline constexpr char kBadLaunchId[] = "Launch id invalid.";
inline constexpr char kNoWorktree[] = "The worktree could not be made on the other machine.";
inline constexpr char kNotWritten[] = "The request could not be written on the other machine.";
inline constexpr char kNotStarted[] = "The session could not start on the other machine.";
}  // namespace remote_dispatch_message

// The most runs that may wait in the other machine's queue.
inline constexpr uint64_t kRemoteQueueCap = 8;

struct RemoteDispatchRequest {
  std::optional<std::string> dispatch_id;
  std::string launch_id;
  std::string remote;  // the repository's origin
  std::string workflow_id;
  std::string handoff_id;
  std::string request_id;
  uint64_t timeout_seconds = 0;
  json::Value request;  // the hand-over's checkpoint body
  bool codex = false;
  bool permissions_all = false;
  bool ip_gate = false;
  bool queue_on_busy = false;
};

// The loop that counts the other runs there: leaves `running` and `ahead` (waiting runs queued
// before the one in $me, queued at $at) in shell variables.
std::string dispatch_queue_scan();

// "orvane-dispatch/1 result workflow=W handoff=H request=R launch=L".
std::string dispatch_result_line(std::string_view workflow_id, std::string_view handoff_id,
                                 std::string_view request_id, std::string_view launch_id);

// The agent's instructions ("prompt.txt") around the result line.
std::string dispatch_prompt_text(std::string_view result_line);

// "run.sh", called as `sh run.sh WORKTREE FOLDER`.
std::string dispatch_run_script(const RemoteTool& tool, bool codex, bool permissions_all, std::string_view workflow_id,
                                std::string_view handoff_id, std::string_view request_id, std::string_view launch_id,
                                const std::optional<std::string>& dispatch_id, uint64_t timeout_seconds);

// The first non-blank line of a failure, trimmed and cut to 300 bytes of whole characters;
// "ssh gave no answer." when there is none.
std::string ssh_failure_line(std::string_view failure);

// An optional plus and decimal digits as an unsigned number; 0 for anything else or an overflow.
uint64_t parse_count(std::string_view word);

// The run limit by the other machine's capacity answer: its "board_share" within 1..32, else 2.
uint64_t remote_board_share_limit(const std::optional<json::Value>& answer);

// Hands the run to `machine`: {"state":"started"|"queued", "repository", "target", "worktree"
// (, "position")}, or {"state":"refused", "reason", "detail", "target" (, "why")}; an error when the
// name, the tool's paths or the launch id are unusable, or a late step failed (what it made there
// is removed again). `runner` is the caller's (as a rule the machine's proved runner).
Result<json::Value> dispatch_to_machine(const std::string& machine, const RemoteTool& tool,
                                        const RemoteDispatchRequest& request, const SshRunner& runner);

// The status script of one run (its folder and worktree named by the launch id).
std::string remote_dispatch_status_script(std::string_view launch_id);

// How the run stands there: {"exit_code", "launch_id", "result", "state", "target", "worktree"}
// and, as it applies, "position", "refused" {"detail","reason"} and "worktree_check". A failed
// command, or a name or id that cannot be sent: state "unknown", reason "target_unreachable".
json::Value remote_dispatch_result(const std::string& machine, const std::string& launch_id, const SshRunner& runner);

}  // namespace lanternwick
