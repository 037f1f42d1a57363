// Where a stuck workflow's work continues and which group that folder belongs to, as the fallback
// walk reads them from the workflow's record ("full workflow show <id> --json"): whether the work
// serves a request of the Orvane board, the checkout folder (the checkpoint's first usable git
// artifact, else the folder of the newest launch that continued the workflow) and the group of
// that folder. A checkout comes from another program's record and becomes the folder a session
// starts in, so only an absolute, existing folder outside the data folder is kept, in its
// canonical form.
// Thread-safety: no state; any thread. Blocks on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "core/records/snapshot.h"

namespace lanternwick {

// The checkpoint holds an "other" artifact whose "ref" begins with "board-request:".
bool serves_board_request(const json::Value& detail);

// The canonical folder of the first usable "git" artifact of `artifacts`, or none.
std::optional<std::string> git_checkpoint_folder(const std::filesystem::path& data_dir, const json::Value& artifacts);

// The checkout of `workflow_id`: the git checkpoint's folder, else that of the launch record with
// the greatest "launched_at" (the later one of equal times) that continued the workflow; none when
// neither gives a folder that may be used.
std::optional<std::string> find_checkout(const json::Value& detail, std::string_view workflow_id,
                                         const std::filesystem::path& data_dir, const Clock& clock);

struct WalkGroup {
  std::optional<std::string> group;
  bool ambiguous = false;
};

// The group of `checkout`: `preferred` when no group holds the folder or it is one of those that
// do; the only group that does; else the most specific one not switched off (ambiguous).
WalkGroup choose_walk_group(const Snapshot& snapshot, const std::optional<std::string>& preferred,
                            std::string_view checkout);

}  // namespace lanternwick
