#include "core/sessions/launch_pruning.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/json/json_reader.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "base/text.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_folder.h"
#include "core/sessions/launch_records.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kRecordAgeSeconds = 7'776'000;  // 90 days
constexpr int64_t kOneDay = 86'401;
constexpr int64_t kSevenDays = 604'801;
constexpr uint64_t kSessionLimit = 65'536;
constexpr size_t kHashChunk = 8192;
constexpr size_t kIndexChunk = 65536;
// An archive entry is a line of about a hundred bytes; one longer than this is passed over.
constexpr size_t kIndexEntryLimit = 4096;
constexpr char kAsidePrefix[] = ".pruned-";

bool valid_launch_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A run home: the sibling a busy launch took, named after its home with ".run-" and 12 lower-case
// hexadecimal digits appended ("claude-web.run-478ef31cdf2c").
bool is_run_home_name(std::string_view name) {
  constexpr std::string_view kRunMark = ".run-";
  constexpr size_t kDigits = 12;
  if (name.size() < kRunMark.size() + kDigits) return false;
  const std::string_view digits = name.substr(name.size() - kDigits);
  return name.substr(name.size() - kDigits - kRunMark.size(), kRunMark.size()) == kRunMark &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Age {
  int64_t seconds = 0;
  int64_t nanos = 0;
  friend auto operator<=>(const Age&, const Age&) = default;
};

int64_t wall_ns(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
}

// The age of a modification time (nanoseconds since the epoch), none when it lies ahead.
std::optional<Age> age_of(int64_t now_ns, int64_t modified_ns) {
  if (modified_ns > now_ns) return std::nullopt;
  const int64_t diff = saturating_sub(now_ns, modified_ns);
  return Age{diff / 1'000'000'000, diff % 1'000'000'000};
}

std::optional<int64_t> modified_of(const fs::path& path) {
  auto status = platform::link_status(path.string());
  if (!status.ok()) return std::nullopt;
  return status->modified_ns;
}

std::optional<Age> link_age(int64_t now_ns, const fs::path& path) {
  auto modified = modified_of(path);
  if (!modified) return std::nullopt;
  return age_of(now_ns, *modified);
}

bool older_than_records(const std::optional<Age>& age) {
  return age && (age->seconds > kRecordAgeSeconds || (age->seconds == kRecordAgeSeconds && age->nanos > 0));
}

std::vector<std::string> entry_names(const fs::path& folder, bool& listed) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  listed = !ec;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) listed = false;
  return names;
}

bool is_regular_link_free(const fs::path& path) {
  auto status = platform::link_status(path.string());
  return status.ok() && status->is_regular();
}

bool is_folder_link_free(const fs::path& path) {
  auto status = platform::link_status(path.string());
  return status.ok() && status->is_directory();
}

using ArchiveIndex = std::set<std::pair<uint64_t, std::string>>;

void add_index_entry(std::string_view line, ArchiveIndex& index) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return;
  auto tree = json::read_strict(line);
  if (!tree.ok() || !tree->is_object()) return;
  const json::Value* size = tree->find("size");
  const json::Value* sha = tree->find("plain_sha");
  uint64_t bytes = 0;
  if (size == nullptr || !size->get_u64(bytes) || sha == nullptr || !sha->is_string()) return;
  index.emplace(bytes, ascii_lower(sha->as_string()));
}

// The entries of one index file, read a chunk at a time while `budget` (bytes) lasts; an entry
// longer than kIndexEntryLimit is passed over and the reading goes on after it.
void read_index_file(int fd, uint64_t& budget, ArchiveIndex& index) {
  std::string entry;
  bool too_long = false;
  while (budget > 0) {
    auto chunk = platform::read_up_to(fd, std::min<uint64_t>(kIndexChunk, budget));
    if (!chunk.ok()) return;
    if (chunk->empty()) break;
    budget -= chunk->size();
    std::string_view rest = *chunk;
    for (;;) {
      const size_t end = rest.find('\n');
      const std::string_view part = rest.substr(0, end);
      too_long = too_long || entry.size() + part.size() > kIndexEntryLimit;
      if (too_long) {
        entry.clear();
      } else {
        entry.append(part);
      }
      if (end == std::string_view::npos) break;
      if (!too_long) add_index_entry(entry, index);
      entry.clear();
      too_long = false;
      rest.remove_prefix(end + 1);
    }
  }
  if (budget > 0 && !too_long) add_index_entry(entry, index);  // the last line, when the file ended
}

// The archived (size, lower-case digest) pairs; none when there is no archive to read.
std::optional<ArchiveIndex> read_archive_index(const std::optional<std::string>& home) {
  if (!home || home->empty()) return std::nullopt;
  const fs::path archive = fs::path(*home) / "Backups" / "transcripts";
  bool listed = false;
  std::vector<std::string> names = entry_names(archive, listed);
  if (!listed) return std::nullopt;
  std::sort(names.begin(), names.end());  // the same files first whatever order the folder lists
  ArchiveIndex index;
  uint64_t budget = kArchiveIndexLimit;
  for (const std::string& name : names) {
    if (!name.starts_with("index-") || !name.ends_with(".jsonl")) continue;
    platform::OpenOptions options;
    options.follow_links = false;
    options.non_blocking = true;
    auto fd = platform::open_file((archive / name).string(), options);
    if (!fd.ok()) continue;
    auto status = platform::descriptor_status(fd->get());
    if (!status.ok() || !status->is_regular()) continue;
    read_index_file(fd->get(), budget, index);
  }
  return index;
}

// The SHA-256 of a transcript, opened without following a link and read only when the
// descriptor is a regular file (a named pipe would stall the pass); none on any failure.
std::optional<std::string> transcript_digest(const fs::path& path) {
  platform::OpenOptions options;
  options.follow_links = false;
  options.non_blocking = true;
  auto fd = platform::open_file(path.string(), options);
  if (!fd.ok()) return std::nullopt;
  auto status = platform::descriptor_status(fd->get());
  if (!status.ok() || !status->is_regular()) return std::nullopt;
  Sha256Stream hash;
  while (true) {
    auto chunk = platform::read_up_to(fd->get(), kHashChunk);
    if (!chunk.ok()) return std::nullopt;
    if (chunk->empty()) break;
    hash.update(*chunk);
  }
  return hash.finish_hex();
}

struct WalkedFile {
  fs::path path;
  uint64_t size = 0;
};

// Every regular file below `folder`, depth first; false when anything cannot be listed or typed,
// or is neither a folder nor a regular file.
bool walk_transcripts(const fs::path& folder, std::vector<WalkedFile>& files) {
  bool listed = false;
  std::vector<std::string> names = entry_names(folder, listed);
  if (!listed) return false;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path path = folder / name;
    auto status = platform::link_status(path.string());
    if (!status.ok()) return false;
    if (status->is_directory()) {
      if (!walk_transcripts(path, files)) return false;
    } else if (status->is_regular()) {
      files.push_back(WalkedFile{path, status->size});
    } else {
      return false;
    }
  }
  return true;
}

// Moves the home aside within its folder (so no launch finds it by name any more) and removes
// it; links inside are removed, never followed.
bool remove_home(const fs::path& home) {
  const fs::path aside = home.parent_path() / (std::string(kAsidePrefix) + home.filename().string());
  if (!platform::rename_file(home.string(), aside.string()).ok()) return false;
  std::error_code ec;
  fs::remove_all(aside, ec);
  return !ec;
}

}  // namespace

bool prune_launch_records(PruneState& state, const fs::path& data_folder, int64_t now, const PruneInputs& inputs) {
  if (state.last_start && now - *state.last_start < kPruneIntervalSeconds) return false;
  state.last_start = now;
  const Clock& clock = inputs.clock;
  EventLog& log = inputs.log;
  const fs::path launches = data_folder / "launches";

  // Launch records and the folders beside them.
  bool listed = false;
  std::vector<std::string> names = entry_names(launches, listed);
  if (listed) {
    int64_t pruned = 0;
    {
      MutexLock lock(launch_records_lock());
      const int64_t now_ns = wall_ns(clock);
      for (const std::string& name : names) {
        if (!is_valid_utf8(name) || !name.ends_with(".json")) continue;
        if (!valid_launch_id(std::string_view(name).substr(0, name.size() - 5))) continue;
        const fs::path path = launches / name;
        if (!is_regular_link_free(path) || !older_than_records(link_age(now_ns, path))) continue;
        if (platform::remove_file(path.string()).ok()) ++pruned;
      }
      for (const char* sub : {"by-workflow", "logs"}) {
        bool sub_listed = false;
        for (const std::string& entry : entry_names(launches / sub, sub_listed)) {
          const fs::path path = launches / sub / entry;
          if (is_regular_link_free(path) && older_than_records(link_age(now_ns, path))) {
            (void)platform::remove_file(path.string());
          }
        }
      }
      bool homeless_listed = false;
      for (const std::string& entry : entry_names(launches / "homeless", homeless_listed)) {
        if (!valid_launch_id(entry)) continue;
        if (platform::link_status(launch_record_path(data_folder, entry).string()).ok()) continue;
        std::error_code ec;
        fs::remove(launches / "homeless" / entry, ec);
      }
    }
    if (pruned > 0) log.log("launch_records_pruned", std::vector<EventField>{{"count", pruned}});
  }

  // Homes of sessions dispatched from other machines.
  const fs::path dispatch = data_folder / "remote-dispatch";
  std::vector<std::string> dispatch_names = entry_names(dispatch, listed);
  if (listed) {
    struct Gathered {
      std::string name;
      std::optional<std::string> target;
      std::optional<Age> age;
    };
    const int64_t now_ns = wall_ns(clock);
    std::vector<Gathered> homes;
    for (const std::string& name : dispatch_names) {
      const fs::path home = dispatch / name;
      if (!valid_launch_id(name) || !is_folder_link_free(home)) continue;
      Gathered g{name, std::nullopt, std::nullopt};
      Result<std::string> text = read_private_file((home / ".session.json").string(), kSessionLimit);
      auto tree = text.ok() ? json::read_strict(*text) : Result<json::Value>(Error{"unreadable"});
      if (tree.ok()) {
        if (tree->is_object()) {
          if (const json::Value* d = tree->find("dispatch"); d && d->is_object()) {
            if (const json::Value* t = d->find("target"); t && t->is_string()) g.target = t->as_string();
          }
        }
        g.age = link_age(now_ns, home / ".session.json");
      } else {
        g.age = link_age(now_ns, home);
      }
      homes.push_back(std::move(g));
    }
    // A home without an age (dated ahead, or its time unreadable) is never removed, and counts as
    // age 0 among its target's homes: it is the target's newest.
    std::map<std::string, Age> newest;
    for (const Gathered& g : homes) {
      if (!g.target) continue;
      const Age age = g.age.value_or(Age{0, 0});
      auto it = newest.find(*g.target);
      if (it == newest.end() || age < it->second) newest[*g.target] = age;
    }
    int64_t pruned = 0;
    {
      MutexLock lock(launch_records_lock());
      for (const Gathered& g : homes) {
        if (!g.age) continue;
        if (g.target && newest[*g.target] == *g.age) continue;
        std::optional<json::Value> record = read_launch_record(data_folder, g.name);
        const json::Value* ended = record && record->is_object() ? record->find("ended") : nullptr;
        const int64_t threshold = (!record || (ended && !ended->is_null())) ? kOneDay : kSevenDays;
        if (g.age->seconds < threshold) continue;
        const fs::path home = dispatch / g.name;
        bool home_listed = false;
        std::vector<std::string> entries = entry_names(home, home_listed);
        if (!home_listed) continue;
        bool plain = true;
        for (const std::string& e : entries) plain = plain && is_regular_link_free(home / e);
        if (!plain) continue;
        for (const std::string& e : entries) (void)platform::remove_file((home / e).string());
        if (platform::remove_folder(home.string()).ok()) ++pruned;
      }
    }
    if (pruned > 0) log.log("remote_dispatch_homes_pruned", std::vector<EventField>{{"count", pruned}});
  }

  // Run homes.
  const std::optional<std::string> home_env = inputs.env("HOME");
  std::optional<std::optional<std::set<std::pair<uint64_t, std::string>>>> index;
  bool archive_missing = false;
  int64_t kept = 0;
  int64_t pruned = 0;
  for (const char* swept : {"homes", "runtimes"}) {
    const fs::path folder = data_folder / swept;
    bool folder_listed = false;
    for (const std::string& raw : entry_names(folder, folder_listed)) {
      const fs::path home = folder / raw;
      if (raw.starts_with(kAsidePrefix) && is_folder_link_free(home)) {
        std::error_code ec;
        fs::remove_all(home, ec);  // left by a removal cut short
        continue;
      }
      if (!is_run_home_name(raw) || !is_folder_link_free(home)) continue;
      std::optional<int64_t> latest;
      for (const fs::path& p : {home / ".session.json", home / ".session-pid", home}) {
        if (auto m = modified_of(p); m && (!latest || *m > *latest)) latest = m;
      }
      if (!latest) continue;
      auto age = age_of(wall_ns(clock), *latest);
      if (!age || age->seconds < kOneDay) continue;
      if (!check_launch_folder_free(home, clock).ok()) continue;
      auto take_home = [&] {
        // A resume may have started in the home while its transcripts were read.
        if (!check_launch_folder_free(home, clock).ok()) return;
        if (remove_home(home)) ++pruned;
      };
      const fs::path projects = home / "projects";
      std::error_code ec;
      if (!fs::exists(projects, ec) && !ec) {
        take_home();
        continue;
      }
      std::vector<WalkedFile> files;
      if (!walk_transcripts(projects, files)) {
        ++kept;
        continue;
      }
      if (files.empty()) {
        take_home();
        continue;
      }
      if (!index) {
        index = read_archive_index(home_env);
        archive_missing = !*index;
      }
      if (!*index || (*index)->empty()) {
        ++kept;
        continue;
      }
      bool archived = true;
      for (const WalkedFile& f : files) {
        bool size_known = false;
        for (auto it = (*index)->lower_bound({f.size, ""}); it != (*index)->end() && it->first == f.size; ++it) {
          size_known = true;
          break;
        }
        if (!size_known) {
          archived = false;
          break;
        }
        std::optional<std::string> digest = transcript_digest(f.path);
        if (!digest || !(*index)->contains({f.size, *digest})) {
          archived = false;
          break;
        }
      }
      if (!archived) {
        ++kept;
        continue;
      }
      take_home();
    }
  }
  if (kept > 0) {
    log.log("run_homes_kept", std::vector<EventField>{{"count", kept}, {"reason", archive_missing ? "no_archive" : "not_archived"}});
  }
  if (pruned > 0) log.log("run_homes_pruned", std::vector<EventField>{{"count", pruned}});
  return true;
}

}  // namespace lanternwick
