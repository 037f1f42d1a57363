// The restricted ssh entry: `lanternwick ssh-serve --sender-key K --pool P`, the forced command
// of the authorized_keys line another machine logs in with. It reads what that machine asked
// for from SSH_ORIGINAL_COMMAND (a tool line, or a serve line naming the same K and P and ending
// in the sender's proof), split only as the remote quoting builds it, and serves the seat
// commands of group P alone: "accounts add --delegated", "accounts lease", "accounts surrender"
// and "accounts remove" of a seat sender K delegated, the loans to sender K: "accounts lend"
// and "accounts lend-return ID --secret-stdin", and the sender's Claude model for this computer
// when none is recorded here: "claude-model set M --if-unset", M a valid model name. A seat command
// without a proof is answered "Invalid arguments…" (the sender then retries with its serve line);
// with one, it runs only once the proof holds, the proved sender in the operation's context.
// The reads that a sender makes around a delegated seat are answered without a proof:
// "machines prove" (this computer's answer to a challenge), "project list", "org list" and
// "accounts list", cut down to group P, the organizations that group names and its accounts,
// and "usage ID" for an account of group P (the provider asked for that seat now).
// Every other command is refused as answered "only for delegated seats"; another data folder or
// another group in the line is refused before anything runs.
// Thread-safety: no state of its own; the run's blocking steps go through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "async/async_runtime.h"
#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

inline constexpr char kServeInvalidArguments[] = "Invalid arguments. Run lanternwick --help.";
inline constexpr char kServeOnlyDelegatedSeats[] =
    "This computer answers this machine only for delegated seats; nothing else is served here.";

struct ServeRequest {
  std::string sender_key;  // the entry's --sender-key
  std::string pool;        // the entry's --pool
  std::string line;        // SSH_ORIGINAL_COMMAND
  std::string input;       // standard input, as received
};

// The control body that hands a served command to the owner: {"sender_key", "pool", "line",
// "input"}, each a text. The reader takes an object with those four texts (other members aside)
// and nothing else.
std::string serve_request_text(const ServeRequest& request);
std::optional<ServeRequest> read_serve_request(std::string_view body);

// The reads served without a proof; `none` for a seat command.
enum class ServedRead { none, prove, projects, organizations, accounts, usage };

// The operation a line asks for, with the proof and the inner line it signs.
struct ServedCommand {
  Operation operation;
  ServedRead read = ServedRead::none;
  std::optional<std::string> proof;
  std::string inner_line;
  std::string account;  // the account of a usage read
  std::optional<std::string> claude_model;  // "claude-model set M --if-unset": M, in place of an operation
};

// Reads the line; `data_dir` is the entry's own folder (a line naming another is refused).
Result<ServedCommand> read_served_command(const ServeRequest& request, const std::filesystem::path& data_dir);

// A read's answer as the entry gives it: `projects` is the store's answer (its "projects"), and
// `organizations` the organizations listing, for `ServedRead::organizations`.
json::Value served_read_answer(ServedRead read, const std::string& pool, const json::Value& projects,
                               const json::Value& organizations);

// Checks the proof at `clock`'s time (recording its nonce) and runs the seat operation in
// `runtime` with the proved sender, or in a store opened here when `runtime` is null. `clock`
// outlives the task.
Task<Result<json::Value>> run_served_request(ServeRequest request, std::filesystem::path data_dir,
                                             std::shared_ptr<RuntimeState> runtime, const Clock& clock);

// The entry's whole road: to the owner of the data folder when one runs, else here.
Task<Result<json::Value>> perform_served_request(ServeRequest request, std::filesystem::path data_dir,
                                                 const Clock& clock);

}  // namespace lanternwick
