#include "core/log/daily_digest.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "core/log/digest_files.h"

namespace lanternwick {

void build_daily_digest(const std::filesystem::path& data_dir, int64_t day_number) {
  const std::string day = digest_day_text(day_number);
  const std::optional<std::string> month = month_key(day_number * 86'400);
  if (day.empty() || !month) return;
  for (const Daily& built : read_daily_lines(daily_file(data_dir, *month))) {
    if (built.day == day) return;
  }

  std::set<std::string> hours;
  std::map<std::string, OutcomeCounts> ops;
  std::map<std::string, DailyRisen> risen;
  for (const Hourly& record : read_hourly_lines(hourly_file(data_dir, *month))) {
    if (!record.from.starts_with(day) || !hours.insert(record.from).second) continue;
    for (const OpCount& op : record.ops) {
      OutcomeCounts& sum = ops[op.op];
      sum.ok += op.counts.ok;
      sum.failed += op.counts.failed;
      sum.unknown += op.counts.unknown;
    }
    for (const Risen& r : record.risen) {
      DailyRisen& sum = risen[r.op];
      sum.hours += 1;
      sum.failed += r.failed;
    }
  }
  if (hours.empty()) return;

  // Names beyond the first 4095 (other than "other_operations") are counted under it.
  size_t named = 0;
  OutcomeCounts folded;
  bool fold = false;
  for (auto it = ops.begin(); it != ops.end();) {
    if (it->first == kOtherOperations || ++named <= kDailyOperationNames) {
      ++it;
      continue;
    }
    fold = true;
    folded.ok += it->second.ok;
    folded.failed += it->second.failed;
    folded.unknown += it->second.unknown;
    it = ops.erase(it);
  }
  if (fold) {
    OutcomeCounts& other = ops[kOtherOperations];
    other.ok += folded.ok;
    other.failed += folded.failed;
    other.unknown += folded.unknown;
  }

  Daily record{.day = day, .hours = hours.size(), .ops = {}, .total = {}, .risen = {}};
  for (const auto& [name, counts] : ops) record.ops.push_back({name, counts});
  record.total = sum_counts(record.ops);
  for (const auto& [name, sum] : risen) record.risen.push_back({name, sum.hours, sum.failed});
  std::stable_sort(record.risen.begin(), record.risen.end(),
                   [](const DailyRisen& a, const DailyRisen& b) { return a.failed > b.failed; });
  append_record_line(daily_file(data_dir, *month), daily_json(record));
}

void catch_up_daily_digests(const std::filesystem::path& data_dir, int64_t now) {
  const int64_t today = digest_day_number(now);
  std::vector<std::string> months;
  for (int64_t day = today - kCatchUpDays; day < today; ++day) {
    const std::optional<std::string> month = month_key(day * 86'400);
    if (month && std::find(months.begin(), months.end(), *month) == months.end()) months.push_back(*month);
  }
  std::set<std::string> with_hours;
  for (const std::string& month : months) {
    for (const Hourly& record : read_hourly_month(data_dir, month)) {
      if (record.from.size() >= 10 && is_valid_utf8(std::string_view(record.from).substr(0, 10))) {
        with_hours.insert(record.from.substr(0, 10));
      }
    }
  }
  for (int64_t day = today - kCatchUpDays; day < today; ++day) {
    if (with_hours.contains(digest_day_text(day))) build_daily_digest(data_dir, day);
  }
}

}  // namespace lanternwick
