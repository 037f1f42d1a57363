#include "runtime/monitor/vanished_folders.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/utf8.h"
#include "platform/files.h"
#include "runtime/handlers/group_handlers.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr size_t kEntriesLooked = 64;
constexpr std::array<std::string_view, 3> kHollowEntries = {".claude", ".codex", ".DS_Store"};
constexpr std::array<std::string_view, 3> kSettingsEntries = {".DS_Store", "settings.json", "settings.local.json"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, const std::string& name) {
  return is_valid_utf8(name) && std::find(names.begin(), names.end(), name) != names.end();
}

// The names of the first 64 entries; none when the folder cannot be listed to the end of them.
std::optional<std::vector<std::string>> first_entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator() && names.size() < kEntriesLooked; it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  return names;
}

bool is_hollow(const fs::path& folder) {
  auto names = first_entries(folder);
  if (!names || names->empty()) return false;
  for (const std::string& name : *names) {
    if (!one_of(kHollowEntries, name)) return false;
  }
  const fs::path claude = folder / ".claude";
  auto claude_status = platform::link_status(claude.string());
  if (!claude_status.ok() && claude_status.error().not_found()) return true;
  auto settings = first_entries(claude);
  if (!settings) return false;
  for (const std::string& name : *settings) {
    if (!one_of(kSettingsEntries, name)) return false;
    auto status = platform::link_status((claude / name).string());
    if (!status.ok() || !status->is_regular()) return false;
  }
  return true;
}

// A missing folder whose disk is evidently still there.
bool is_missing(const std::string& folder, const std::optional<uint64_t>& known_device) {
  auto own = platform::link_status(folder);
  if (own.ok() || !own.error().not_found()) return false;
  if (folder.empty() || folder.front() != '/' || is_removable_volume(folder)) return false;
  fs::path ancestor = fs::path(folder).parent_path();
  for (;;) {
    auto status = platform::link_status(ancestor.string());
    if (status.ok()) {
      if (!status->is_directory() || ancestor == ancestor.parent_path()) return false;
      break;
    }
    if (!status.error().not_found() || ancestor == ancestor.parent_path()) return false;
    ancestor = ancestor.parent_path();
  }
  auto followed = platform::file_status(ancestor.string());
  if (known_device) return followed.ok() && followed->device == *known_device;
  if (!followed.ok()) return false;
  auto entries = first_entries(ancestor);
  if (entries && entries->empty()) return false;
  auto parent = platform::file_status(ancestor.parent_path().string());
  return parent.ok() && parent->device == followed->device;
}

std::optional<uint64_t> find_device(const std::map<std::string, uint64_t>& devices, const std::string& folder) {
  auto it = devices.find(folder);
  if (it == devices.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> find_vanished_folders(Poisonable<VanishedWatch>& watch,
                                                                       const Snapshot& snapshot, int64_t now) {
  std::vector<std::pair<std::string, std::string>> report;
  auto locked = watch.lock();
  if (locked.poisoned()) return report;
  VanishedWatch fresh;
  for (const Project& group : snapshot.projects) {
    for (const std::string& folder : group.folders) {
      const std::optional<uint64_t> known = find_device(locked->folder_devices, folder);
      bool vanished = is_hollow(folder);
      if (!vanished) {
        auto present = platform::file_status(folder);
        if (present.ok()) {
          fresh.folder_devices[folder] = present->device;
          continue;
        }
        vanished = is_missing(folder, known);
      }
      if (!vanished) continue;
      if (known) fresh.folder_devices[folder] = *known;
      auto since = locked->vanished_since.find(folder);
      const int64_t first_seen = since == locked->vanished_since.end() ? now : std::min(since->second, now);
      if (now - first_seen < kVanishedWait) {
        fresh.vanished_since[folder] = first_seen;
      } else {
        report.emplace_back(group.pool, folder);
      }
    }
  }
  *locked = std::move(fresh);
  return report;
}

}  // namespace lanternwick
