#include "core/files/abandoned_temporaries.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/identifiers.h"
#include "base/saturating.h"
#include "platform/files.h"
#include "platform/process_facts.h"

namespace lanternwick {
namespace {

// ".private-<uuid>.tmp" (the private files' writes) or ".accounts-<uuid>.tmp" (the store's saves).
bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kEnd = ".tmp";
  for (const std::string_view start : {std::string_view(".private-"), std::string_view(".accounts-")}) {
    if (name.starts_with(start) && name.ends_with(kEnd) && name.size() > start.size() + kEnd.size() &&
        is_canonical_uuid(name.substr(start.size(), name.size() - start.size() - kEnd.size()))) {
      return true;
    }
  }
  return false;
}

}  // namespace

size_t remove_abandoned_temporaries(const std::filesystem::path& data_folder, const Clock& clock) {
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  const int64_t age_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kAbandonedTemporaryAge).count();
  const uint32_t user = platform::effective_user_id();
  size_t removed = 0;
  std::vector<std::string> folders = {data_folder.string()};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    platform::OsResult<std::vector<platform::FolderEntry>> entries = platform::folder_entries(folder);
    if (!entries.ok()) continue;
    for (const platform::FolderEntry& entry : *entries) {
      const std::string path = folder + "/" + entry.name;
      platform::OsResult<platform::FileStatus> status = platform::link_status(path);
      if (!status.ok()) continue;
      if (status->is_directory()) {
        folders.push_back(path);
        continue;
      }
      if (!is_temporary_name(entry.name) || !status->is_regular() || status->owner != user) continue;
      // A time ahead of the clock has no age.
      if (status->modified_ns > now_ns || saturating_sub(now_ns, status->modified_ns) < age_ns) continue;
      if (platform::remove_file(path).ok()) ++removed;
    }
  }
  return removed;
}

}  // namespace lanternwick
