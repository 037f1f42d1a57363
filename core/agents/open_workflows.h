// The open workflows of the key vault Project Brindlepost, as its program lists them
// ("full workflow list --status open --json"): the elements of the answer's "workflows" array,
// each exactly as printed, in the program's order. What an element holds is its reader's business.
// Thread-safety: no state; any thread. Blocks for up to `timeout`, so the runtime runs it on the
// blocking pool.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/agents/brindlepost_workflows.h"

namespace lanternwick {

inline constexpr std::chrono::seconds kWorkflowReadLimit{15};

// The listing read from what the program printed: a refusal after kReadRefused for another exit
// status; kUnreadable when the output is not one JSON object with a "workflows" array.
Result<std::vector<json::Value>> read_open_workflows(const ToolOutput& run);

// The runner's failures as they are, else `read_open_workflows` of what the program printed.
Result<std::vector<json::Value>> list_open_workflows(const std::string& program,
                                                     std::chrono::seconds timeout = kWorkflowReadLimit,
                                                     std::chrono::milliseconds release_after_kill = kToolPipeRelease);

}  // namespace lanternwick
