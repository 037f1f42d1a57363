// The live dispatched run of a workflow, so that a second dispatch of it answers "running"
// instead of starting another, and the board runs that still run, which the capacity view counts
// against the board's share.
// Thread-safety: no state; any thread. Reads launch records, session homes and the dispatch work
// list (under `dispatch_records_lock()` for its read alone), so it runs through the blocking bridge.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"

namespace lanternwick {

struct LiveLaunch {
  std::string launch_id;
  json::Value record;
};

// Among the workflow's launches (its index in "launches/by-workflow" when the id may name one and
// the index exists, else every launch record), the dispatched ones that continue the workflow, are
// not marked ended and whose state reads starting, running or unknown (a run without a home runs
// while its hosted session is recorded); the latest "launched_at" wins, the later one on a tie.
// The sessions' markers are judged at `clock`'s time.
std::optional<LiveLaunch> find_live_workflow_launch(const std::filesystem::path& data_folder,
                                                    std::string_view workflow_id, const Clock& clock);

// Whether the launch is a board run that still runs: its record names the board ("launched_by"
// "surface" "orvane"), is not marked ended, and its session is neither ended nor gone; a run
// without a run home counts while a session host of it lives.
bool is_live_board_launch(const std::filesystem::path& data_folder, std::string_view launch_id, const Clock& clock);

// The board runs that still run, for the capacity view: those of `candidates` and of the live
// hosted sessions that are live board launches, and every run on the dispatch work list whose
// launch record is readable, not marked ended and whose session is neither ended nor gone. The
// sessions' markers are judged at `clock`'s time.
std::set<std::string> live_board_launches(const std::filesystem::path& data_folder,
                                          const std::vector<std::string>& candidates, const Clock& clock);

}  // namespace lanternwick
