// The work list of dispatched runs on this computer, "dispatches.json" in the data folder: one
// record per run still to be watched, its launch id and the Unix second from which the monitor
// acts on it. The run itself (its limit, its extensions, its end) lives in its launch record;
// this file only says which runs to look at. The list keeps insertion order, holds each launch
// once when written here, and is absent when empty. A file that cannot be read whole (missing,
// not private, over 64 KiB, any record malformed) reads as an empty list; failed writes are
// dropped: the next write replaces the file.
// Thread-safety: any thread; every call blocks on the file system. Every read-change-write holds
// `dispatch_records_lock()` from its read to its write (`record_dispatch` and `forget_dispatch`
// take it themselves); no other lock is taken while it is held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace lanternwick {

struct DispatchRecord {
  std::string launch_id;
  int64_t deadline = 0;  // Unix seconds
  friend bool operator==(const DispatchRecord&, const DispatchRecord&) = default;
};

// The process-wide lock of exchanges on "dispatches.json".
Mutex& dispatch_records_lock();

std::filesystem::path dispatch_records_path(const std::filesystem::path& data_folder);

// The records of the file's text, each an object with "launch_id" and "deadline" (other keys
// skipped) or a two-element array [launch id, deadline]; empty when any part is malformed.
std::vector<DispatchRecord> parse_dispatch_records(std::string_view text);
// The compact array of {"launch_id","deadline"} objects.
std::string dispatch_records_json(const std::vector<DispatchRecord>& records);

std::vector<DispatchRecord> read_dispatch_records(const std::filesystem::path& data_folder);
// Writes the list privately and at once; an empty list removes the file. Failures are dropped.
void write_dispatch_records(const std::filesystem::path& data_folder, const std::vector<DispatchRecord>& records);

// Drops every record of the launch and appends it with `deadline`; always writes.
void record_dispatch(const std::filesystem::path& data_folder, std::string_view launch_id, int64_t deadline);
// Drops every record of the launch; writes only when one was dropped.
void forget_dispatch(const std::filesystem::path& data_folder, std::string_view launch_id);

}  // namespace lanternwick
