// Commands for the person's other computers: the command line that the other computer's shell
// runs (every word single-quoted), the argument list handed to `ssh`, the checks of a machine name
// and of the tool's paths there, the "ssh-serve" form of a command line, the reading of one reply
// line of the tool there, and the run of `ssh` itself under a deadline with capped output.
// Nothing here decides what to send; callers compose their own words and read the answer.
// Thread-safety: no state; any thread may call. `run_ssh` blocks its thread for up to its limit,
// so asynchronous callers run it through the blocking bridge.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "platform/user_folders.h"

namespace lanternwick {

// Where the tool lives on the other machine. `program` is absolute, or the standard install place
// relative to the home that ssh starts commands in.
struct RemoteTool {
  std::string program;
  std::optional<std::string> data_dir;  // none: the tool's own default there
  friend bool operator==(const RemoteTool&, const RemoteTool&) = default;
};

// The tool's standard install place on another machine: PREFIX/lib/orvane-lanternwick/lanternwick
// with PREFIX the home's ".local", given relative to the home (a quoted "~" would stay literal).
inline constexpr std::string_view kDefaultRemoteProgram = ".local/lib/orvane-lanternwick/lanternwick";

// Output caps of one ssh run.
inline constexpr size_t kSshOutputCap = 1048576;
inline constexpr size_t kSshErrorsCap = 65536;

// Time limits of the callers.
inline constexpr std::chrono::seconds kSshShortLimit{20};
inline constexpr std::chrono::seconds kSshLongLimit{120};

// The tool to run for a machine: the given path and data folder when given, else the standard
// install place and the tool's own data folder.
RemoteTool locate_machine_tool(std::optional<std::string> program, std::optional<std::string> data_dir);

// One word for a POSIX shell: wrapped in single quotes, each quote inside written '\''.
std::string quote_remote_word(std::string_view word);

// The tool's program, "--data-dir" and the folder when one is given, then `args`; each word quoted,
// joined by single spaces.
std::string remote_command_line(const RemoteTool& tool, const std::vector<std::string>& args);

// The arguments after ssh's fixed options: the machine, "--" and the command line.
std::vector<std::string> ssh_args(const std::string& machine, const std::string& command_line);

// Nothing when the machine text is 1 to 255 bytes of ASCII letters, digits, "-", ".", ":", "@" and
// "_" not beginning with a hyphen; else the message for the person.
std::optional<std::string> check_machine_name(std::string_view machine);

// Nothing when the program (absolute, or the standard install place) and the data folder (when
// given: absolute) hold no line feed nor quote; else the message for the person.
std::optional<std::string> check_remote_paths(const RemoteTool& tool);

// The command line that runs the tool there in its "ssh-serve" mode for `sender_key` and `pool`,
// with SSH_ORIGINAL_COMMAND holding `wrapped`, as a forced ssh command would see it; a sender
// proof, when given, ends it as "--proof" and the proof.
std::string build_ssh_serve_line(const std::string& wrapped, const RemoteTool& tool, const std::string& sender_key,
                                 const std::string& pool, const std::optional<std::string>& proof = std::nullopt);

// The words of a command line that `remote_command_line` could have built (every word
// single-quoted, joined by single spaces); none for any other text.
std::optional<std::vector<std::string>> split_remote_command_line(std::string_view line);

// The last line of a tool's output, where the tool there answers (what it printed before is
// progress or warnings): one final "\n" or "\r\n" belongs to that line; white space is kept.
std::string_view last_reply_line(std::string_view text);

// The answer on the last line of `text` when it is a success: the "data" of {"ok": true, "data":
// ...} (null when absent), or the JSON value itself when it has no "ok" (the tool's plain "--json"
// answer); nothing for a failure reply or a line that is no JSON.
std::optional<json::Value> read_remote_answer(std::string_view text);

// The "error" text of the last line of `text` (one final line end dropped, trimmed) when that
// line is a JSON object whose "ok" is false and whose "error" is a text; else nothing.
std::optional<std::string> parse_remote_reply_line(std::string_view text);

// Failure words of `run_ssh`.
inline constexpr std::string_view kSshMissing = "ssh_missing";
inline constexpr std::string_view kSshNotStarted = "ssh_not_started";
inline constexpr std::string_view kSshFailed = "ssh_failed";
inline constexpr std::string_view kSshTimedOut = "ssh_timed_out";
inline constexpr std::string_view kSshRefused = "remote_refused";    // the message is the tool's reply line
inline constexpr std::string_view kSshBadMachine = "machine_name";

// Runs ssh with "-o BatchMode=yes -o ConnectTimeout=15" and `args` (as a rule `ssh_args`), writes
// `input` and waits at most `limit`, the input write included. Success: ssh's standard output,
// decoded. Failure: a fixed message, or (word `kSshRefused`) the whole failure reply line of the
// other machine's tool. A first argument that breaks the machine-name rule is refused unrun.
Result<std::string> run_ssh(const std::vector<std::string>& args, const std::optional<std::string>& input,
                            std::chrono::seconds limit, const platform::EnvLookup& env = platform::process_env);

// A runner of ssh commands as the callers take it, so tests may bound it or stand in for it.
using SshRunner =
    std::function<Result<std::string>(const std::vector<std::string>& args, const std::optional<std::string>& input)>;

// The limit of a caller's runs: `limit`; in a build with the test hooks, the whole seconds 1 up to
// `limit` that the variable LANTERNWICK_SSH_LIMIT_SECONDS names (a limit is only ever lowered).
inline constexpr char kSshLimitVariable[] = "LANTERNWICK_SSH_LIMIT_SECONDS";
std::chrono::seconds ssh_limit(std::chrono::seconds limit, const platform::EnvLookup& env = platform::process_env);

// `run_ssh` with a fixed limit.
SshRunner ssh_runner(std::chrono::seconds limit);

}  // namespace lanternwick
