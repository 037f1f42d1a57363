#include "core/log/digest_roll.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log/daily_digest.h"
#include "core/log/digest_files.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr int64_t kHour = 3600;
// The first step also reads the hourly file of the month 32 days before the current hour.
constexpr int64_t kSecondMonthBack = 2'764'800;

int64_t hour_start(int64_t now) { return now - ((now % kHour) + kHour) % kHour; }

int64_t clamped(uint64_t n) {
  return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                       : static_cast<int64_t>(n);
}

std::map<std::string, OutcomeCounts> ops_map(const std::vector<OpCount>& ops) {
  std::map<std::string, OutcomeCounts> out;
  for (const OpCount& op : ops) out.insert_or_assign(op.op, op.counts);
  return out;
}

// The latest hour written before `current` in the two monthly files the first step reads.
std::optional<WrittenHour> latest_hour_on_disk(const std::filesystem::path& data_dir, int64_t current) {
  std::optional<WrittenHour> latest;
  for (int64_t moment : {current, current - kSecondMonthBack}) {
    const std::optional<std::string> month = month_key(moment);
    if (!month) continue;
    for (const Hourly& record : read_hourly_month(data_dir, *month)) {
      const std::optional<int64_t> start = hour_start_of(record);
      if (!start || *start >= current || (latest && *start < latest->start)) continue;
      latest = WrittenHour{*start, ops_map(record.ops)};
    }
  }
  return latest;
}

void merge_counts(std::map<std::string, OutcomeCounts>& into, const std::map<std::string, OutcomeCounts>& from) {
  for (const auto& [name, counts] : from) {
    if (!is_operation_name(name) && name != kOtherOperations) continue;
    OutcomeCounts& sum = into[name];
    sum.ok += counts.ok;
    sum.failed += counts.failed;
    sum.unknown += counts.unknown;
  }
}

// Takes up the previous run: the latest hour on disk and the hours "open.json" saved.
void take_up_previous_run(EventLog& log, const std::filesystem::path& data_dir, int64_t current) {
  const std::optional<WrittenHour> latest = latest_hour_on_disk(data_dir, current);
  const std::vector<OpenHour> saved = read_open_hours(data_dir);
  (void)platform::remove_file((digest_folder(data_dir) / "open.json").string());
  log.with_digest_state([&](DigestState& s) {
    if (s.current && s.current->start < current) {
      s.finished.push_back(std::move(*s.current));
      s.current.reset();
    }
    if (!s.last_hour_written) s.last_hour_written = latest;
    for (const OpenHour& hour : saved) {
      if ((s.last_hour_written && hour.hour <= s.last_hour_written->start) || hour.hour > current) continue;
      if (hour.hour == current) {
        if (!s.current) s.current = HourCounts{.start = current, .by_operation = {}};
        s.current->start = current;
        merge_counts(s.current->by_operation, hour.ops);
        continue;
      }
      auto same = std::find_if(s.finished.begin(), s.finished.end(),
                               [&](const HourCounts& closed) { return closed.start == hour.hour; });
      if (same == s.finished.end()) {
        s.finished.push_back(HourCounts{.start = hour.hour, .by_operation = {}});
        same = std::prev(s.finished.end());
      }
      merge_counts(same->by_operation, hour.ops);
    }
  });
}

// The hourly record of hour `h`, with its operations that rose against `previous`.
Hourly hourly_record(int64_t h, const std::map<std::string, OutcomeCounts>& counts,
                     const std::optional<WrittenHour>& previous) {
  Hourly record{.from = digest_hour_text(h), .to = digest_hour_text(h + kHour), .ops = {}, .total = {}, .risen = {}};
  const bool adjacent = previous && previous->start + kHour == h;
  for (const auto& [name, c] : counts) {
    record.ops.push_back({name, c});
    uint64_t before = 0;
    if (adjacent) {
      if (auto it = previous->ops.find(name); it != previous->ops.end()) before = it->second.failed;
    }
    const uint64_t floor = std::max<uint64_t>(before, 1);
    if (c.failed >= kRisenFloor && c.failed / 2 >= floor) record.risen.push_back({name, c.failed, before});
  }
  record.total = sum_counts(record.ops);
  return record;
}

void remove_old_months(const std::filesystem::path& data_dir, int64_t now) {
  const std::optional<std::string> month = month_key(now);
  const std::optional<int64_t> current = month ? month_number(*month) : std::nullopt;
  if (!current) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(digest_folder(data_dir), ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".jsonl")) continue;
    std::string_view key = std::string_view(name).substr(0, name.size() - 6);
    if (key.starts_with("hourly-")) {
      key.remove_prefix(7);
    } else if (key.starts_with("daily-")) {
      key.remove_prefix(6);
    } else {
      continue;
    }
    const std::optional<int64_t> number = month_number(key);
    if (number && *number < *current - kDigestMonthsKept) (void)platform::remove_file(it->path().string());
  }
}

}  // namespace

void roll_digest(EventLog& log, const std::filesystem::path& data_dir, int64_t now) {
  const int64_t current = hour_start(now);
  bool first = false;
  log.with_digest_state([&](DigestState& s) { first = !s.first_step_at; });
  if (first) take_up_previous_run(log, data_dir, current);

  std::vector<HourCounts> taken;
  std::optional<WrittenHour> last;
  bool caught_up = false;
  log.with_digest_state([&](DigestState& s) {
    if (!s.first_step_at) s.first_step_at = now;
    s.hours_seen.insert(current);
    if (s.current && s.current->start < current) {
      s.finished.push_back(std::move(*s.current));
      s.current = HourCounts{.start = current, .by_operation = {}};
    }
    std::map<int64_t, HourCounts> by_hour;  // a repeated hour: the one closed last wins whole
    for (HourCounts& hour : std::exchange(s.finished, {})) by_hour.insert_or_assign(hour.start, std::move(hour));
    for (int64_t seen : s.hours_seen) {
      if (seen < current) by_hour.try_emplace(seen, HourCounts{.start = seen, .by_operation = {}});
    }
    std::erase_if(s.hours_seen, [&](int64_t seen) { return seen < current; });
    if (s.last_hour_written) {
      const int64_t written = s.last_hour_written->start;
      std::erase_if(by_hour, [&](const auto& entry) { return entry.first <= written; });
    }
    caught_up = s.catch_up_done;
    s.catch_up_done = true;
    last = s.last_hour_written;
    for (auto& entry : by_hour) taken.push_back(std::move(entry.second));
  });

  if (taken.empty()) {
    if (!caught_up) catch_up_daily_digests(data_dir, now);
    return;
  }
  std::vector<int64_t> ended_days;
  for (const HourCounts& hour : taken) {
    const Hourly record = hourly_record(hour.start, hour.by_operation, last);
    for (const Risen& risen : record.risen) {
      const EventField fields[] = {{"op", risen.op}, {"failed", clamped(risen.failed)}, {"previous", clamped(risen.previous)}};
      log.log("failures_rose", fields);
    }
    if (const std::optional<std::string> month = month_key(hour.start)) {
      append_record_line(hourly_file(data_dir, *month), hourly_json(record));
    }
    if (last && digest_day_number(last->start) < digest_day_number(hour.start)) {
      ended_days.push_back(digest_day_number(hour.start) - 1);
    }
    last = WrittenHour{hour.start, hour.by_operation};
  }
  for (int64_t day : ended_days) build_daily_digest(data_dir, day);
  log.with_digest_state([&](DigestState& s) { s.last_hour_written = last; });
  if (!caught_up) catch_up_daily_digests(data_dir, now);
  remove_old_months(data_dir, now);
}

}  // namespace lanternwick
