// Gathering the capacity view of this computer for one moment: the sessions of the machine
// sessions view, the board pool's live reservations, the Claude Code status files of the running
// processes with their last activity, the sessions held by open recovery stops or by their own
// monitor waits, the launches' cadences, the processor sampler's answers for sessions that look
// stalled, the task board's dispatches and the protected sessions. `capacity_state` gathers,
// counts and summarizes for readers that admit nothing.
// A process that looks stalled and that the processor sampler reads for the first time gets no
// answer, so it counts until a later gathering sees it use no processor time.
// Thread-safety: no state of its own (the sampler keeps its table); any thread; blocks on the file
// system and /proc. Takes no lock; admission calls it under the board-pool lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "core/sessions/capacity_counts.h"

namespace lanternwick {

CapacityView capacity_view(const std::filesystem::path& data_folder, const json::Value& machine_view, int64_t now,
                           const Clock& clock);

// Launch id to lane, for every distinct launch id of the sessions whose launch record names a
// known lane.
std::map<std::string, std::string> launch_lanes(const std::filesystem::path& data_folder,
                                                const json::Value& machine_view);

struct CapacityState {
  SessionLimit limit;
  CapacityView view;
  CapacityCounts counts;
  json::Value summary;
};

CapacityState capacity_state(const std::filesystem::path& data_folder, const json::Value& machine_view, int64_t now,
                             const Clock& clock);

}  // namespace lanternwick
