// The workflows of the key vault Project Brindlepost, as this system reads them: the one runner of
// the vault's program for a fixed argument list under a time-out, the sentence made of a refusal
// the program printed, the reading of one workflow's record, and the command that starts the
// vault's MCP server for an agent session that takes a workflow over. The vault's own storage is
// never read; the only files touched are the MCP server script, the program's first line and the
// agent binding, each only looked at.
// Thread-safety: no shared state; any thread may call. Every run blocks its thread for up to its
// time-out (plus the release of its pipes after a kill), so callers on the asynchronous runtime
// run these through the blocking bridge or on the blocking pool, never on a worker.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "platform/user_folders.h"

namespace lanternwick {

namespace workflow_message {
inline constexpr char kNoAnswer[] = "Project Brindlepost did not answer within a minute.";
inline constexpr char kUnreadable[] = "Project Brindlepost gave an answer Lanternwick cannot read.";
inline constexpr char kNotWorkflowId[] = "Not a workflow id: it looks like wf_ and 16 hex digits.";
inline constexpr char kReadRefused[] = "Project Brindlepost refused the read:";
inline constexpr char kHandoffRefused[] = "Project Brindlepost refused the handoff:";
}  // namespace workflow_message

// What the program printed, each stream decoded as UTF-8 with invalid sequences replaced.
struct ToolOutput {
  std::string standard_output;
  std::string standard_error;
  bool success = false;  // it exited by itself with status 0
};

// The longest answer read on either stream; one byte more is refused.
inline constexpr size_t kMaxToolAnswer = size_t{1} << 20;

// How long the readers still wait, after a kill at the time-out, for a pipe that a descendant
// which left the program's process group holds open.
inline constexpr std::chrono::milliseconds kToolPipeRelease = std::chrono::seconds(2);

// Runs `program` with `args` (no shell), this process's environment and folder, standard input on
// the null device, in a process group of its own. Failures: kBrindlepostBinaryMissing when it is
// empty (no program was found) or cannot be started; kNoAnswer when it still runs at `timeout` (its group and it are killed and it
// is reaped); kUnreadable when a stream passes kMaxToolAnswer. Another exit status, or death by a
// signal, is an output with `success` false.
Result<ToolOutput> run_brindlepost_tool(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::seconds timeout,
                                        std::chrono::milliseconds release_after_kill = kToolPipeRelease);

// `prefix`, a space and the first non-blank line of `reason` trimmed, without a leading
// "workflow: ", as `vault_text_to_show` leaves it; "no reason given" when every line is blank or
// that line looks like a secret.
std::string format_handoff_refusal(std::string_view prefix, std::string_view reason);

// "wf_" and 16 of "0-9a-f": 19 bytes.
bool is_continuation_workflow_id(std::string_view text);

// The record "full workflow show <id> --json" prints, whatever JSON value it is (its reader
// judges it). kNotWorkflowId without running anything for an id of another shape; the runner's
// failure as it is; a refusal after kReadRefused for another exit status; kUnreadable when the
// output is not exactly one JSON document.
Result<json::Value> show_workflow(const std::string& program, std::string_view workflow_id,
                                  std::chrono::seconds timeout,
                                  std::chrono::milliseconds release_after_kill = kToolPipeRelease);

// What `show_workflow` makes of the program's output: the refusal after kReadRefused when it
// failed, kUnreadable when its standard output is not exactly one JSON document, else that value.
Result<json::Value> read_workflow_record(const ToolOutput& output);

// The command that starts the vault's MCP server for a session.
struct McpServerCommand {
  std::string program;            // the interpreter on the first line of the vault's program
  std::vector<std::string> args;  // the server script, then "--home" H, then "--agent" "orvane-console"
  friend bool operator==(const McpServerCommand&, const McpServerCommand&) = default;
};

// Asks the program for its installation ("full-path"), which must hold "mcp/server.py", and takes
// the interpreter from the program's "#!" line (an absolute path without spaces, within its first
// 512 bytes). The vault's home is BRINDLEPOST_FULL_HOME, else BRINDLEPOST_HOME (each only when
// absolute; such a home is passed with "--home"), else "~/.local/share/project-brindlepost-full";
// "--agent" is added when the home's "config/agent-bindings/orvane-console.token" is itself a
// regular file. The runner's failures as they are; every other failure is kUnreadable.
Result<McpServerCommand> brindlepost_mcp_command(const std::string& program,
                                                 const platform::EnvLookup& env = platform::process_env,
                                                 std::chrono::seconds timeout = std::chrono::seconds(60),
                                                 std::chrono::milliseconds release_after_kill = kToolPipeRelease);

}  // namespace lanternwick
