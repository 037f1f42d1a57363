// "limit-waits.json": the agent sessions that stopped at a usage limit and wait for room, one
// wait per session with the pool it waits for. Read privately, at most 262,144 bytes; one bad
// wait makes the whole file read as none.
// Thread-safety: no state; blocks on the file system. No lock: the limit resume pass is the one
// writer, and the write replaces the file in one rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick {

inline constexpr char kLimitWaitsFile[] = "limit-waits.json";
inline constexpr uint64_t kLimitWaitsLimit = 262144;

struct LimitWait {
  enum class Scope { account, model };
  std::string session;
  std::string folder;
  std::optional<std::string> pool;
  Scope scope = Scope::account;
  std::optional<std::string> limit_type;
  std::optional<int64_t> free_at;
  int64_t stop_at = 0;
  int64_t since = 0;
  friend bool operator==(const LimitWait& a, const LimitWait& b);
};

inline constexpr size_t kMostLimitWaits = 200;

// The waits in file order; empty when the file is missing, not private, too large or not of the
// record's shape (an object with "waits", or the array of its values). Never fails.
std::vector<LimitWait> load_limit_waits(const std::filesystem::path& data_dir);

// The wait as written: its eight keys in field order, absent optional values as null.
json::Value limit_wait_json(const LimitWait& wait);

// Stores the first 200 waits compactly under "waits"; an empty list removes the file. A list equal
// to the stored one leaves the file untouched (so an empty list leaves an unreadable file alone).
// Failures are not reported.
void save_limit_waits(const std::filesystem::path& data_dir, std::vector<LimitWait> waits);

}  // namespace lanternwick
