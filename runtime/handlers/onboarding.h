// The onboarding answer: what is still to be done before Lanternwick works for a person (or the
// coding agent acting for them), one step at a time, each with the command or action it needs.
// Built from facts its caller gathered (`OnboardingFacts`): the service, the saved accounts, the
// folder and its group, the MCP server's registration and a proving tool call, then, for every
// organization set up on this computer, its group, seat, terminal hook and first session.
// Thread-safety: pure functions over the caller's facts; reads no file, runs no operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "core/records/snapshot.h"

namespace lanternwick {

enum class OnboardingHost { none, claude, codex };

struct McpRegistration {
  OnboardingHost agent = OnboardingHost::claude;  // claude or codex
  bool registered = false;
  // Not registered for this data folder because the server of that name runs on another one.
  bool other_data_folder = false;
};

struct OnboardingFacts {
  bool running = false;        // the account service answered the caller
  bool hub_connected = false;  // the Kestrelmoor Hub status holds "connected" true
  OnboardingHost host = OnboardingHost::none;
  std::optional<std::string> program;  // the tool's path: the first word of every proposed command
  std::optional<std::string> data_dir;  // a data folder other than the default: named after the program
  std::optional<std::filesystem::path> folder;
  std::optional<json::Value> folder_group;  // the folder's group (its "name" is read)
  std::optional<json::Value> proof;         // a tool call the MCP server answered ("client" is read)
  std::vector<McpRegistration> mcp_registrations;
  std::vector<std::pair<std::string, uint64_t>> account_counts;  // provider name, usable accounts
  std::vector<std::string> degraded;  // "snapshot", "sign_ins", "sessions": what could not be read
  std::vector<std::string> sign_in_required;
  std::vector<std::string> in_cli;
  std::vector<std::string> session_contexts;
  std::vector<std::string> left_organization_ids;
  std::optional<Snapshot> snapshot;
  std::optional<json::Value> hook_status;  // the shell-hook status: "hook" and "files"
};

// The facts a `snapshot` answer gives: what of the store's content reads (none when the answer is
// no object; "snapshot" degraded when anything was left out), and the enabled accounts of "claude"
// and of "codex" counted from the raw answer.
void read_snapshot_facts(OnboardingFacts& facts, const json::Value& snapshot_answer);

// Whether the organization facts are asked for: the snapshot holds an organization.
bool wants_organization_facts(const OnboardingFacts& facts);

// The facts of the `monitor_status` and `sessions` answers (none: not answered): the accounts
// that must sign in again and those in the CLI, the sessions' contexts; "sign_ins" and
// "sessions" degraded, in that order, for an answer that is missing or lacks its list.
void read_organization_facts(OnboardingFacts& facts, const std::optional<json::Value>& monitor_status,
                             const std::optional<json::Value>& sessions);

// {"complete", "degraded", "folder", "host", "steps"}; each step {"id", "state", "summary",
// "next"}, organization steps with more keys. Never fails.
json::Value build_onboarding_steps(const OnboardingFacts& facts);

// One step of the four keys; "next" is a copy of `next`.
json::Value make_step(const std::string& id, const std::string& state, const std::string& summary,
                      const json::Value& next);

}  // namespace lanternwick
