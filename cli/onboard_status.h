// `lanternwick onboard --status`: the onboarding answer for the agent or person asking from a
// folder, gathered by the tool itself: the store's snapshot and, with organizations, the monitor
// status, the sessions and the terminal hook's state; the Kestrelmoor Hub status; the folder's
// group; the MCP server's registration with Claude Code and Codex and its proof of an answered
// tool call ("mcp-proof.json"); this tool's own path.
// Thread-safety: runs on the calling thread; every operation goes through `ask`.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "runtime/handlers/onboarding.h"
#include "runtime/operations/operation.h"

namespace lanternwick {

struct OnboardStatusRequest {
  std::optional<std::string> folder;
  OnboardingHost host = OnboardingHost::none;
};

// `ask` runs one operation at the owner, or here when none runs; `running` says whether an owner
// runs. Fails only when the snapshot or the folder's group cannot be asked.
Result<json::Value> onboard_status(const std::filesystem::path& data_dir, const OnboardStatusRequest& request,
                                   bool running, const std::function<Result<json::Value>(Operation)>& ask);

// The answer in the person's form: whether all is done, then each step as "[state] id: summary"
// with what it needs next (whole commands, a sentence for the person, the tool to call) and its
// further members on lines of their own.
std::string onboarding_text(const json::Value& answer);

}  // namespace lanternwick
