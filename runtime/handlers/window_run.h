// "window-run.json": the application processes that use the data folder without an account
// service of their own (their first start failed, mostly because another process owns the store),
// so that other clients can tell an application window runs, in which version and which copy.
// Each entry is {"pid", "token" (the process's start time in microseconds, when known),
// "version", "started_at", "copy" (when known)}; the file is {"windows": [...]} and exists only
// while it holds an entry. Every writer prunes: an entry stays while it is not this process's,
// its process exists (or belongs to someone else) and its start time still matches its token.
// Thread-safety: each call reads, prunes and rewrites the whole file; no lock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lanternwick {

struct WindowRun {
  uint32_t pid = 0;
  std::optional<uint64_t> token;
  std::string version;
  int64_t started_at = 0;
  std::optional<std::string> copy;
  friend bool operator==(const WindowRun&, const WindowRun&) = default;
};

// The entries as written; empty for a missing, unreadable or malformed file.
std::vector<WindowRun> read_window_run(const std::filesystem::path& data_folder);
// Writes the entries, or removes the file when there are none; failures are ignored.
void record_window_run(const std::filesystem::path& data_folder, const std::vector<WindowRun>& runs);

// What the pruning asks of the system; tests set their own.
struct ProcessLookup {
  uint32_t own_pid = 0;
  // True when the process exists (a refusal for lack of permission counts as existing).
  bool (*exists)(uint32_t pid) = nullptr;
  std::optional<uint64_t> (*start_time)(uint32_t pid) = nullptr;
};
ProcessLookup system_process_lookup();

std::vector<WindowRun> prune_window_runs(std::vector<WindowRun> runs, const ProcessLookup& lookup);

// The recorded runs whose processes still live, in file order: a process id above 0 that exists
// (or belongs to someone else), with no token, an unreadable start time or the same start time.
// Unlike the pruning it keeps this process's own run, and it writes nothing.
std::vector<WindowRun> check_window_run(const std::filesystem::path& data_folder,
                                        const ProcessLookup& lookup = system_process_lookup());

// Records this process (after pruning, which also drops an older entry of its id).
void record_this_window_run(const std::filesystem::path& data_folder, int64_t now,
                            const ProcessLookup& lookup = system_process_lookup());
// Drops this process's entry and dead ones; writes only when something was dropped.
void drop_this_window_run(const std::filesystem::path& data_folder,
                          const ProcessLookup& lookup = system_process_lookup());

}  // namespace lanternwick
