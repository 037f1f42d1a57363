// The spend gate's records in "spend.json": the task baselines (how far a task's paid key had
// spent when the task first passed the gate) and the questions a reached ceiling opens. Also the
// spend gate's pass and the check that the folder's OpenRouter key is still bound as the gate saw
// it. Every routine that touches the file runs one read-change-write cycle under
// `spend_file_mutex()`: read, prune a copy without a group list, change it, and write it only when
// it differs from the file as read.
// Thread-safety: any thread; the file routines block on the spend-file lock and the file, so the
// asynchronous code calls them through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/identifiers.h"
#include "base/result.h"
#include "core/records/chain_records.h"
#include "core/records/snapshot.h"

namespace lanternwick {

inline constexpr char kFolderMoved[] =
    "This folder moved to another group while its spend was checked, so no paid agent starts. Start it again.";

// How the folder's OpenRouter key was bound: no key, the computer's key (bound to no group), or
// the key of `group`.
struct FolderKey {
  enum class Kind { none, machine, group };
  Kind kind = Kind::none;
  std::string group;
  friend bool operator==(const FolderKey&, const FolderKey&) = default;
};

// The OpenRouter key that serves `folder` in `snapshot`: its group's key, else the computer's.
FolderKey folder_openrouter_key(const Snapshot& snapshot, const std::string& folder);

// The baseline a start recorded: its workflow, key scope (a group, or none for "machine") and
// the time written.
struct PassBaseline {
  std::string workflow;
  std::optional<std::string> key;
  int64_t at = 0;
};

// A paid start the spend gate let through.
struct PaidStartPass {
  std::string folder;
  std::optional<PassBaseline> baseline;  // only when this start recorded its task's first baseline
  FolderKey key_at_start;
};

// True when the folder's OpenRouter key in `snapshot` is bound as the pass saw it (no key, the
// computer's key, or a group key of the same name).
bool key_binding_unchanged(const PaidStartPass& pass, const Snapshot& snapshot);

// Appends the task's baseline unless the task has one already (whatever its key); with 256
// baselines the oldest one whose task has no task ceiling makes room, and none is appended when
// every task has one. Invalid inputs (no workflow id, a bad usage, a key text outside 1-64
// letters, digits and - . : _) append nothing and touch nothing. True when appended.
Result<bool> record_task_baseline(const std::filesystem::path& data_dir, const std::string& workflow,
                                  const std::optional<std::string>& key, std::optional<double> usage, int64_t now);

// Removes every baseline of exactly this workflow, key and time (pruning with `at` as the time).
// True when one was removed.
Result<bool> withdraw_task_baseline(const std::filesystem::path& data_dir, const std::string& workflow,
                                    const std::optional<std::string>& key, int64_t at);

// Withdraws the pass's baseline, when it carries one; a failure is logged as "spend_gate"
// {"baseline":"unforgotten"} and otherwise ignored.
void withdraw_pass_baseline(const PaidStartPass& pass, const std::filesystem::path& data_dir);

// The open question of this ceiling (same scope and cents), or a new one ("q_" and 16 hex
// digits), logged as "ceiling" {"action":"reached","scope":<kind>}. With 64 questions the oldest
// answered, else the oldest open task question, else (for a machine or group question) the oldest
// open one makes room; a task question finds no room among 64 open others and gets no id. A
// negative or non-finite `spent` is stored as 0.
Result<std::optional<std::string>> open_ceiling_question(const std::filesystem::path& data_dir,
                                                         const ChainScope& scope, uint32_t cents, int64_t now,
                                                         double spent, RandomSource& random = system_random());

}  // namespace lanternwick
