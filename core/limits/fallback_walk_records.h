// The record of every fallback walk: "fallback-walks.jsonl" in the data folder, one compact JSON
// object a line, newest last, at most 200 records. A record says which executors of the chain were
// passed over and why, and which one, if any, took the work. Adding a record rewrites the whole
// file privately with the 199 newest readable records and the new one; reading is tolerant and
// gives the newest N readable records (a damaged line, an unsafe or over-large file read as fewer
// records or none).
// Thread-safety: no state; any thread. Both calls block on the file system. The monitor pass is
// the one writer; a reader sees the old or the new file whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr char kFallbackWalksFile[] = "fallback-walks.jsonl";
inline constexpr size_t kFallbackWalksKept = 200;
inline constexpr uint64_t kFallbackWalksReadLimit = 524'288;

struct PassedStep {
  std::string agent;
  std::string runner_kind;
  std::string probe;
  std::string detail;
  friend bool operator==(const PassedStep&, const PassedStep&) = default;
};

struct SelectedStep {
  std::string agent;
  std::string runner_kind;
  std::string account_id;
  bool spawned = true;
  friend bool operator==(const SelectedStep&, const SelectedStep&) = default;
};

struct FallbackWalk {
  int64_t at = 0;
  std::string event;  // "runner-selected" or "runner-exhausted"
  std::string basis = "host-order";
  std::string workflow;
  bool unattended = true;
  std::vector<PassedStep> passed_over;
  std::optional<SelectedStep> selected;
  friend bool operator==(const FallbackWalk&, const FallbackWalk&) = default;
};

// The short class of a step's reason word: "not-installed", "quota-unknown", "spawn-failed",
// "not-connected", "not-admitted", else "refused".
std::string_view walk_probe(std::string_view reason);

// A record of one finished executor walk: `passed_over` as (agent, reason) pairs in walk order,
// `selected` as (agent, route). Agent words and the workflow id are cut to 64 characters.
FallbackWalk build_fallback_walk(int64_t at, std::string_view workflow,
                                 const std::vector<std::pair<std::string, std::string>>& passed_over,
                                 const std::optional<std::pair<std::string, std::string>>& selected);

// The record's line without its line feed: keys in the file's order, "selected" left out when
// there is none.
std::string fallback_walk_line(const FallbackWalk& walk);
json::Value fallback_walk_value(const FallbackWalk& walk);

// One line read back: surrounding white space allowed; the object or the array of the seven
// values; unknown keys ignored; a repeated or missing key, a wrong type or trailing text refused.
std::optional<FallbackWalk> read_fallback_walk_line(std::string_view line);

// The newest `count` readable records of the folder's file, oldest first; none on any problem.
std::vector<FallbackWalk> read_fallback_walks(const std::filesystem::path& data_dir, size_t count);

// Rewrites the file with the 199 newest readable records and `walk`. A failure leaves the old
// file as it was.
Status record_fallback_walk(const std::filesystem::path& data_dir, const FallbackWalk& walk);

}  // namespace lanternwick
