// `lanternwick onboard --status`: the onboarding answer for the agent or person asking from a
// folder, gathered by the tool itself: the store's snapshot and, with organizations, the monitor
// status, the sessions and the terminal hook's state; the Kestrelmoor Hub status; the folder's
// group; the MCP server's registration with Claude Code and Codex; this tool's own path.
// Thread-safety: runs on the calling thread; every operation goes through `ask`.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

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

}  // namespace lanternwick
