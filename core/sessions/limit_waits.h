// "limit-waits.json": the agent sessions that stopped at a usage limit and wait for room, one
// wait per session with the pool it waits for. Read privately, at most 262,144 bytes; one bad
// wait makes the whole file read as none.
// Thread-safety: no state; blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
};

// The waits in file order; empty when the file is missing, not private, too large or not of the
// record's shape (an object with "waits", or the array of its values). Never fails.
std::vector<LimitWait> load_limit_waits(const std::filesystem::path& data_dir);

}  // namespace lanternwick
