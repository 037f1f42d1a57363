// The live dispatched run of a workflow, so that a second dispatch of it answers "running"
// instead of starting another.
// Thread-safety: no state; any thread. Reads launch records and session homes, so it runs
// through the blocking bridge.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"

namespace lanternwick {

struct LiveLaunch {
  std::string launch_id;
  json::Value record;
};

// Among the workflow's launches (its index in "launches/by-workflow" when the id may name one and
// the index exists, else every launch record), the dispatched ones that continue the workflow, are
// not marked ended and whose session is starting, running or unknown; the latest "launched_at"
// wins, the later one on a tie.
std::optional<LiveLaunch> find_live_workflow_launch(const std::filesystem::path& data_folder,
                                                    std::string_view workflow_id);

}  // namespace lanternwick
