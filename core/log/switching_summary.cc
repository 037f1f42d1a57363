#include "core/log/switching_summary.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/log/digest_files.h"

namespace lanternwick {
namespace {

json::Value share(uint64_t part, uint64_t whole) {
  if (whole == 0) return json::Value();
  const double value = static_cast<double>(part) / static_cast<double>(whole);
  return std::isfinite(value) ? json::Value::floating(value) : json::Value();
}

}  // namespace

json::Value switching_summary(const std::filesystem::path& data_dir, int64_t now) {
  const int64_t today = digest_day_number(now);
  std::vector<std::string> months;
  for (int64_t day : {today - 7, today - 1}) {
    const std::optional<std::string> month = month_key(day * 86'400);
    if (month && (months.empty() || months.back() != *month)) months.push_back(*month);
  }
  uint64_t days = 0;
  std::map<std::string, OutcomeCounts> sums;
  for (const std::string& month : months) {
    for (const Daily& record : read_daily_lines(daily_file(data_dir, month))) {
      const std::optional<int64_t> day = day_number_of_date(record.day);
      if (!day || *day < today - 7 || *day > today - 1) continue;
      ++days;
      for (const OpCount& op : record.ops) {
        OutcomeCounts& sum = sums[op.op];
        sum.ok += op.counts.ok;
        sum.failed += op.counts.failed;
        sum.unknown += op.counts.unknown;
      }
    }
  }
  const OutcomeCounts rotation = sums["rotation"];
  const uint64_t rotations = rotation.ok + rotation.failed + rotation.unknown;
  const uint64_t stops = sums["recovery_hook"].ok;
  const uint64_t resumed = sums["recovery_continued"].ok;
  return json::Value::object({
      {"automatic_switch_failed_share", share(rotation.failed, rotations)},
      {"days", json::Value::unsigned_integer(days)},
      {"limit_stop_resumed_share", share(std::min(stops, resumed), stops)},
      {"limit_stops", json::Value::unsigned_integer(stops)},
      {"limit_stops_resumed", json::Value::unsigned_integer(resumed)},
      {"rotations", json::Value::unsigned_integer(rotations)},
      {"rotations_failed", json::Value::unsigned_integer(rotation.failed)},
  });
}

}  // namespace lanternwick
