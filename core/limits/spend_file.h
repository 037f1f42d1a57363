// The spend file "spend.json" of the data folder, read only: the spending ceilings of the
// computer, its groups and tasks, the questions a reached ceiling opened, the spend gate's task
// baselines, the fallback walk's last hand-over and the loosening records. Reading is strict: a
// file that breaks a rule of its form or of the validity check is unreadable as a whole, and the
// person is told so with one sentence (`kSpendFileUnreadable`). A missing file is an empty one.
// Thread-safety: pure functions apart from the file read; any thread (the read blocks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/chain_records.h"

namespace lanternwick {

inline constexpr char kSpendFile[] = "spend.json";
inline constexpr uint64_t kSpendFileLimit = 131'072;
inline constexpr char kSpendFileUnreadable[] =
    "Spending ceilings (spend.json) could not be read, so no paid agent is handed work until they are. Delete "
    "spend.json, then restore a backup to get the ceilings back, or leave it deleted to start over with no ceilings.";

struct Ceiling {
  ChainScope scope;
  uint32_t cents = 0;
  int64_t set_at = 0;
  std::optional<uint32_t> doubled_from;
};

struct CeilingQuestion {
  std::string id;
  ChainScope scope;
  uint32_t cents = 0;
  double spent = 0;
  int64_t reached_at = 0;
  std::optional<std::string> answer;  // "keep" or "double"
  std::optional<int64_t> answered_at;
  std::optional<std::string> answered_by;  // "window", "cli", "mcp" or "operator"
};

struct TaskBaseline {
  std::string workflow;
  std::string key;  // a group's pool, or "machine"
  std::optional<double> usage;
  int64_t at = 0;
};

struct SkippedAgent {
  std::string agent;
  std::string reason;
};

struct LastHandover {
  int64_t at = 0;
  std::string workflow;
  std::string outcome;
  std::vector<SkippedAgent> skipped;
};

struct OperatorDecision {
  std::string by, instruction, at, source;
};

struct Loosened {
  int64_t at = 0;
  std::string action;
  OperatorDecision decision;
};

struct SpendFile {
  uint32_t version = 1;
  std::vector<Ceiling> ceilings;
  std::vector<CeilingQuestion> questions;
  std::vector<TaskBaseline> baselines;
  std::optional<LastHandover> last_handover;
  std::vector<Loosened> loosened;
};

// Reads "spend.json" of `data_dir`: the empty file when nothing is there; `kSpendFileUnreadable`
// when the path is not a regular file (a link included), cannot be read as a private file of at
// most 131072 bytes, or its content breaks the form or `check_spend_file`.
Result<SpendFile> load_spend_file(const std::filesystem::path& data_dir);
// Whether "spend.json" of `data_dir` holds a ceiling for the group of `pool` (compared byte for
// byte); false when it holds none or cannot be read.
bool group_has_ceiling(const std::filesystem::path& data_dir, const std::string& pool);
// The file's form read from parsed JSON (keys in any order, unknown keys ignored, records also as
// arrays of their values in declared order); the validity check is not part of it.
Result<SpendFile> read_spend_file(const json::Value& value);
// The validity check: bounds, identifiers and character sets of every record.
bool check_spend_file(const SpendFile& file);

inline constexpr char kSpendFileFull[] =
    "The spending ceilings file is full. Clear a task ceiling in the Lanternwick window, then try again.";

// Drops stale records in place, keeping the order of the rest. With `pools` (the store's groups),
// group ceilings, group questions and non-"machine" baselines of a group not listed go; without
// it no ceiling goes. Answered questions older than 30 days, open task questions older than 7
// days, open machine and group questions from before yesterday (UTC days of `now`), and
// baselines older than 30 days whose task has no task ceiling go too.
void prune_spend_file(SpendFile& file, const std::vector<std::string>* pools, int64_t now);
// True when every field of both files is equal (a NaN is never equal).
bool same_spend_file(const SpendFile& a, const SpendFile& b);
// The file's exact compact JSON text, keys in declared order.
std::string spend_file_text(const SpendFile& file);
// Writes "spend.json" of `data_dir` privately (one rename). A file that fails `check_spend_file`
// gives `kSpendFileUnreadable` and a text over 131072 bytes `kSpendFileFull`; nothing is written.
// REQUIRES: the caller holds `spend_file_mutex()` from its read to here.
Status write_spend_file(const std::filesystem::path& data_dir, const SpendFile& file);

// The last hand-over as answers show it: "at", "outcome", "skipped" ({"agent", "reason"} each)
// and "workflow", members in ascending byte order.
json::Value last_handover_value(const LastHandover& handover);

}  // namespace lanternwick
