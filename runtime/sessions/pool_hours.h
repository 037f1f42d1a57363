// Pool hours: an hour-by-hour account of this computer's session pool. Samples of the current
// clock hour (UTC) fold into one open hour, held in memory and in "pool-hours-open.json"; a sample
// of a later hour closes it into a line of "pool-hours.jsonl" (with gap lines for up to 48 hours
// without a sample; at most 720 lines kept). Logs nothing and reports no failure.
// Thread-safety: any thread; one process-wide lock guards the open hour through a whole call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>


namespace lanternwick {

struct PoolHourSample {
  std::optional<uint64_t> cap;
  std::optional<uint64_t> board_share;
  uint64_t used = 0;
  std::map<std::string, uint64_t> lanes;
  uint64_t waiting = 0;
  uint64_t ready = 0;
  uint64_t longest_wait_seconds = 0;
  uint64_t promoted = 0;
  uint64_t expired = 0;
  uint64_t requeued = 0;
  bool degraded = false;
};

void record_pool_hours(const std::filesystem::path& data_folder, const PoolHourSample& sample, int64_t now);

// The time of the latest call; the smallest 64-bit value before the first.
int64_t last_pool_hour_sample_at();

}  // namespace lanternwick
