#include "core/statistics/statistics_flush.h"

#include <limits>
#include <map>
#include <set>

namespace lanternwick {
namespace {

int64_t clamped(uint64_t count) {
  return count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(count);
}

void log_count(EventLog& log, std::string_view event, uint64_t count) {
  if (count == 0) return;
  const EventField fields[] = {{"count", clamped(count)}};
  log.log(event, fields);
}

}  // namespace

void flush_proxy_tallies(PendingTallies& pending, Statistics& statistics, const RootIndexSource& index_for,
                         const Clock& clock, EventLog& log) {
  log_count(log, "proxy_refused_foreign_user", pending.take_refused_foreign_user());
  const TallyBatch taken = pending.take();
  if (taken.empty()) return;

  Tally sum;
  for (const auto& [key, tally] : taken) add_tally(sum, Tally{.mismatched = tally.mismatched});
  log_count(log, "proxy_group_mismatch", sum.mismatched);

  std::set<std::string> folders;
  for (const auto& [key, tally] : taken) {
    if (auto fields = split_tab_fields(key)) folders.insert(std::move(fields->folder));
  }
  const std::shared_ptr<const RootIndex> index = index_for(std::vector<std::string>(folders.begin(), folders.end()));

  TallyBatch rekeyed;
  std::map<std::string, std::string> names;
  for (const auto& [key, tally] : taken) {
    auto fields = split_tab_fields(key);
    if (!fields) {
      // Left for the merge, which drops it but still counts the batch as a change.
      add_tally(rekeyed[key], tally);
      continue;
    }
    if (index) {
      fields->folder = lookup_folder_alias(*index, fields->folder);
      if (auto name = statistics_lookup_name(*index, fields->folder)) names[fields->folder] = std::move(*name);
    }
    add_tally(rekeyed[statistics_key(*fields)], tally);
  }
  statistics.add_names(names);
  // The clock is read here, not by the caller: building the index may have taken long enough
  // to cross into the next quarter hour.
  statistics.merge(rekeyed, clock.unix_now_secs());
}

}  // namespace lanternwick
