// "continuity.json": what the continuity pass remembers between passes and across restarts (the
// seats it lent and has not returned, the pools waiting for a reset, open holds, the owner task,
// the latest rung of each pool, quiet sessions already counted and today's tallies).
// The monitor pass alone saves it, after `continuity_states_equal` over the normalized states
// says something that matters changed; the continuity operation and the health report only read.
// Thread-safety: plain values and pure functions; the file is replaced by one rename, so a reader
// on any thread sees the old or the new content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "base/result.h"

namespace lanternwick::continuity {

inline constexpr char kContinuityFile[] = "continuity.json";
inline constexpr uint64_t kContinuityReadLimit = 524288;

// The steps a pool's need can take, in ladder order.
enum class Rung { same_group, lend, move, engine, wait };

const char* rung_word(Rung rung);
std::optional<Rung> rung_from_word(std::string_view word);
json::Value rung_to_json(Rung rung);
// Adds the member "rung" with the rung's word. REQUIRES: `object` is an object.
void json_map_insert_rung(json::Value& object, Rung rung);

struct Loan {
  std::string account;
  std::string from;
  std::string to;
  int64_t at = 0;
  std::string by;
  int64_t needed_at = 0;  // the last time the borrower was seen needing the seat
  friend bool operator==(const Loan&, const Loan&) = default;
};

struct PoolWait {
  std::string pool;
  int64_t since = 0;
  std::optional<int64_t> earliest_reset;
  uint64_t sessions = 0;
  std::vector<std::string> session_ids;
  std::optional<int64_t> overdue_at;
  friend bool operator==(const PoolWait&, const PoolWait&) = default;
};

struct OwnerTask {
  std::string id;
  int64_t opened_at = 0;
  std::vector<json::Value> pools;  // kept exactly as the scout wrote them
  std::string default_plan;        // the file's "default"
  friend bool operator==(const OwnerTask&, const OwnerTask&) = default;
};

struct OpenHold {
  std::string pool;
  Rung rung = Rung::same_group;
  std::string code;
  int64_t since = 0;
  std::optional<std::string> account;
  std::optional<std::string> machine;
  std::optional<std::string> engine;
  std::string prerequisite;
  friend bool operator==(const OpenHold&, const OpenHold&) = default;
};

// The tallies of one UTC day; the empty `Day` has an empty date.
struct Day {
  std::string day;
  std::map<std::string, uint32_t> steps;  // rung word to count
  uint32_t lends = 0;
  uint32_t lends_refused = 0;
  uint32_t returns = 0;
  uint32_t waits_opened = 0;
  uint32_t waits_resumed = 0;
  uint32_t waits_resumed_in_bound = 0;
  uint32_t waits_overdue = 0;
  uint32_t waits_gone = 0;
  uint32_t waits_resumed_reset_unknown = 0;
  uint32_t quiet_with_room = 0;
  uint32_t owner_tasks = 0;
  uint32_t holds = 0;
  uint32_t scouts = 0;
  friend bool operator==(const Day&, const Day&) = default;
};

struct State {
  std::vector<Loan> loans;
  std::vector<PoolWait> waits;
  std::map<std::string, Rung> last;
  int64_t last_pass = 0;   // 0: never
  int64_t last_scout = 0;  // 0: never
  std::optional<OwnerTask> owner_task;
  std::vector<std::pair<std::string, int64_t>> quiet_counted;  // [session id, stopped at]
  std::vector<OpenHold> holds;
  Day today;
  friend bool operator==(const State&, const State&) = default;
};

// The file form: compact, keys in the file's order, no line break at the end.
std::string write_continuity_state(const State& state);
Result<State> parse_continuity_state(std::string_view text);

// What a load found. `unreadable` is set when the file exists but does not load (damaged,
// foreign, oversized or refused by the private read); the state is then the empty state.
struct LoadedState {
  State state;
  bool unreadable = false;
};
LoadedState load_continuity_file(const std::filesystem::path& data_dir);
// Never fails: every problem gives the empty state.
State load_continuity_state(const std::filesystem::path& data_dir);

// Moves an unreadable "continuity.json" aside as "continuity.json.unreadable-<now>", so that
// the next save does not destroy the loans it may still hold. Gives the new name.
Result<std::filesystem::path> set_aside_unreadable_continuity(const std::filesystem::path& data_dir, int64_t now);

// Replaces the file atomically with the private write.
Status save_continuity_state(const std::filesystem::path& data_dir, const State& state);

// The change test: pass and scout times, the scout count and the date of a day without
// tallies do not count as a change.
State normalized_continuity_state(const State& state);
bool continuity_states_equal(const State& a, const State& b);

// The open holds as JSON objects, optional members only when present.
json::Value open_holds_to_json(const std::vector<OpenHold>& holds);

}  // namespace lanternwick::continuity
