// Launch records: one JSON object per agent launch in the data folder's "launches" folder, named
// by the launch id and ".json", and the by-workflow index ("launches/by-workflow/<name>.json", the
// launch ids of one workflow, oldest first). Records have no fixed schema: each writer reads the
// whole object, sets its own keys and writes it back whole. Files are compact JSON, object keys in
// byte order, written by the private file write (a rename, so every rewrite is a new inode).
//
// Two process-wide caches keep repeated reads cheap: parsed records by path and file stamp (at
// most 8,192), and the listing of a launches folder with each record's stamp (at most 64 folders);
// a full cache is emptied before the next insert. Results are copies; nothing refers into a cache.
//
// Thread-safety: any thread may call; the caches' locks are held only to look up, copy, insert or
// remove. Every call blocks on the file system. Whoever reads, changes and writes an existing
// record holds `launch_records_lock()` across the whole exchange; `write_launch_record` does not
// take it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/mutex.h"
#include "base/result.h"

namespace lanternwick {

// 1 to 64 bytes, each an ASCII letter, digit, '-' or '_'.
bool valid_workflow_name(std::string_view name);

// Compact JSON with every object's keys in byte order: the form of the launch files.
std::string launch_file_json(const json::Value& value);

// The process-wide lock of read-change-write exchanges on launch records.
Mutex& launch_records_lock();

// What identifies one version of a file.
struct FileStamp {
  int64_t modified_ns = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  uint32_t mode = 0;
  bool regular = false;
  // The same time as seconds and nanoseconds apart, compared too: `modified_ns` holds every time
  // past 2262 as one value.
  int64_t modified_seconds = 0;
  uint32_t modified_nanoseconds = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct ListedLaunch {
  std::string id;  // the file name less ".json"; not checked against the id rule
  std::filesystem::path path;
  FileStamp stamp;  // taken without following a symbolic link
};

// "<data>/launches/<id>.json"; the id is not checked.
std::filesystem::path launch_record_path(const std::filesystem::path& data_folder, std::string_view id);

// The record as an object, or none for an invalid id or a missing, linked, foreign, oversized
// (over 64 KiB) or malformed file, or one that is not an object.
std::optional<json::Value> read_launch_record(const std::filesystem::path& data_folder, std::string_view id);

// Makes "launches" a private folder and writes `value` as the record of `id` (not checked).
Status write_launch_record(const std::filesystem::path& data_folder, std::string_view id, const json::Value& value);

// The ".json" files of the launches folder, in no particular order; empty when it is missing.
std::vector<ListedLaunch> list_launches(const std::filesystem::path& data_folder, const Clock& clock);

// The record of one listed entry (its id valid and its file regular), or none.
std::optional<json::Value> read_listed_launch(const std::filesystem::path& data_folder, const ListedLaunch& entry);

// Every readable record under a valid id, ordered by id.
std::map<std::string, json::Value> list_launch_records(const std::filesystem::path& data_folder, const Clock& clock);

// The values of the records modified at or after `since_secs` (Unix seconds), in listing order:
// any JSON value, also of records over 64 KiB and under names that break the id rule, but never
// through a link, of a file that is not regular, or of one over 256 KiB.
std::vector<json::Value> launch_records_since(const std::filesystem::path& data_folder, int64_t since_secs,
                                              const Clock& clock);

// "<data>/launches/by-workflow/<name>.json".
std::filesystem::path workflow_launch_path(const std::filesystem::path& data_folder, std::string_view name);

// The valid launch ids of a workflow's index, in order; none for a missing, oversized or
// malformed index.
std::optional<std::vector<std::string>> read_workflow_launch(const std::filesystem::path& data_folder,
                                                             std::string_view name);

}  // namespace lanternwick
