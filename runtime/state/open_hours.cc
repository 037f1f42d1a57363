#include "runtime/state/open_hours.h"

#include <algorithm>
#include <vector>

#include "core/log/digest_files.h"

namespace lanternwick {

void save_open_hours(EventLog& log, const std::filesystem::path& data_dir) {
  std::vector<OpenHour> hours;
  log.with_digest_state([&](DigestState& s) {
    for (const HourCounts& closed : s.finished) hours.push_back({closed.start, closed.by_operation});
    if (s.current && (!s.current->by_operation.empty() || s.hours_seen.contains(s.current->start))) {
      hours.push_back({s.current->start, s.current->by_operation});
    }
    if (s.last_hour_written) {
      const int64_t written = s.last_hour_written->start;
      std::erase_if(hours, [&](const OpenHour& hour) { return hour.hour <= written; });
    }
  });
  if (!hours.empty()) write_open_hours(data_dir, hours);
}

}  // namespace lanternwick
