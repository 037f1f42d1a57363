// The service's request statistics: tallies per day, account, group, client and folder; tallies
// per day and agent session; display names of folders; and quarter-hour buckets of requests and
// rate limits over the last seven hours, which the usage figures read. Batches of pending tallies
// are merged in whole (statistics_flush.h); "statistics.json" keeps the first three maps
// (statistics_file.h).
// Thread-safety: every member may be called from any thread. The state lock is held for one
// merge, lookup or retention pass and never across a file call; the save lock serializes saves
// and is always taken before the state lock. A holder that leaves by an exception breaks the
// state lock for good: lookups then answer nothing, merges and saves do nothing.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/statistics/pending_tallies.h"
#include "core/statistics/tally.h"

namespace lanternwick {

// What "statistics.json" keeps.
struct StatisticsContent {
  // Key of four or five fields, never a session id.
  std::map<std::string, Tally> tallies;
  // A day, a tab and a session id.
  std::map<std::string, Tally> sessions;
  // Folder key to display name.
  std::map<std::string, std::string> names;
  friend bool operator==(const StatisticsContent&, const StatisticsContent&) = default;
};

inline constexpr int64_t kBucketSeconds = 900;
inline constexpr int64_t kRecentKeepSeconds = 25'200;
inline constexpr int64_t kStatisticsSaveEvery = 900;
inline constexpr size_t kMaxTallies = 50'000;
inline constexpr size_t kMaxSessionTallies = 20'000;

struct RecentKey {
  int64_t bucket = 0;  // Unix seconds, a multiple of kBucketSeconds
  std::string pool;
  std::string account;
  friend auto operator<=>(const RecentKey&, const RecentKey&) = default;
};

struct RequestCounts {
  uint64_t requests = 0;
  uint64_t limited = 0;
  friend bool operator==(const RequestCounts&, const RequestCounts&) = default;
};

// (group, account) to counts.
using GroupAccountCounts = std::map<std::pair<std::string, std::string>, RequestCounts>;

// True for a sessions key: a day of 10 UTF-8 characters, a tab and a session id.
bool is_session_tally_key(std::string_view key);

// Drops what a save does not keep at `now`: tallies and sessions of unparsable keys or of days
// before the 90 days ending today, then the oldest entries beyond 50,000 tallies and 20,000
// sessions, then names of folders no tally names.
void retain_statistics(StatisticsContent& content, int64_t now);

class Statistics {
 public:
  // A record as loaded at `loaded_at`: clean, no buckets, the buckets complete only from then on.
  explicit Statistics(StatisticsContent loaded = {}, int64_t loaded_at = 0);
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  // Adds a batch at `now`: every parsable key into its bucket; a key without a session into
  // `tallies` as it is; one with a session into `tallies` under its five fields and into
  // `sessions` under day and session. Buckets older than seven hours go. An empty batch changes
  // nothing, not even the unsaved mark.
  void merge(const TallyBatch& batch, int64_t now);
  // Records display names by folder key, replacing earlier ones.
  void add_names(const std::map<std::string, std::string>& names);

  // Requests and limits of the `days` whole UTC days before today's.
  GroupAccountCounts past_days_counts(int64_t days, int64_t now) const;
  // Requests and limits of the buckets that overlap the last `window` seconds. With `fall_back`,
  // when the record was loaded after the window began, each (group, account) gets at least what
  // its day tallies of the window's days hold.
  GroupAccountCounts recent_counts(int64_t window, int64_t now, bool fall_back) const;
  // True when the tallies reach back to the day `days` days before `now`.
  bool statistics_reach_back(int64_t days, int64_t now) const;

  // A copy of what the file keeps; none when the state lock is broken.
  std::optional<StatisticsContent> content() const;
  bool dirty() const;

  // The save's two steps, for statistics_file.h. REQUIRES: the caller holds save_lock().
  struct SaveCopy {
    StatisticsContent content;
    uint64_t changes = 0;
  };
  // Applies the retention and copies, when there are unsaved changes and the save is forced or
  // due; none otherwise (or when the state lock is broken).
  std::optional<SaveCopy> copy_for_save(int64_t now, bool force);
  // After a written save: clean unless a merge came meanwhile; the save time becomes `now`.
  void mark_saved(uint64_t changes_copied, int64_t now);
  std::mutex& save_lock() { return save_lock_; }

 private:
  struct State {
    StatisticsContent content;
    std::map<RecentKey, RequestCounts> recent;
    int64_t recent_since = 0;
    int64_t last_saved = 0;
    bool dirty = false;
    uint64_t changes = 0;
  };
  // Holds the state lock; leaving by an exception breaks it for good.
  class Held;
  std::mutex save_lock_;
  mutable std::mutex state_mutex_;
  mutable bool broken_ = false;  // guarded by state_mutex_
  State state_;                  // guarded by state_mutex_
};

}  // namespace lanternwick
