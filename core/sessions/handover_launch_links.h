// The links between launch records when a launch was offered as a hand-over: the launch's record
// names the offer ("handover"), and the predecessor that pointed at the launch ("continued_as" of
// kind "launch") points at the offer instead. Best effort: a record that cannot be read or written
// is left as it is and nothing is reported.
// Thread-safety: any thread outside the event loops; the link holds the launch-record lock from
// its first read to its last write (the lock is not reentrant: nothing inside takes it again).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"

namespace lanternwick {

// The records that may point at `launch_id`: those its "continued_from" names (in that order,
// unreadable ones left out), or every launch record by id when it has no such list.
// REQUIRES: the launch-record lock is held.
std::vector<std::pair<std::string, json::Value>> predecessor_launches(const std::filesystem::path& data_dir,
                                                                      std::string_view launch_id, const Clock& clock);

// The launch's record gets "handover": `offer_id`; the first predecessor whose "continued_as" is
// {"kind": "launch", "id": launch_id} gets {"kind": "handover", "id": offer_id, "launch_id"}.
void record_handover_launch(const std::filesystem::path& data_dir, std::string_view launch_id,
                            std::string_view offer_id, const Clock& clock);

}  // namespace lanternwick
