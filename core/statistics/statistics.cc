#include "core/statistics/statistics.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>

#include "base/utf8.h"

namespace lanternwick {
namespace {

constexpr int64_t kDay = 86'400;
// 89 days before today: with today, 90 days stay.
constexpr int64_t kRetentionSeconds = 89 * kDay;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  return a > top - b ? top : a + b;
}

void add_counts(RequestCounts& into, uint64_t requests, uint64_t limited) {
  into.requests = saturating_add(into.requests, requests);
  into.limited = saturating_add(into.limited, limited);
}

// Removes the entries `drop` names, then the smallest keys while more than `cap` remain.
template <class Drop>
void prune(std::map<std::string, Tally>& map, size_t cap, Drop drop) {
  std::erase_if(map, [&](const auto& entry) { return drop(entry.first); });
  while (map.size() > cap) map.erase(map.begin());
}

// Adds `requests` and `limited` of every parsable tally whose day lies in [from, to] to its
// (group, account).
void sum_days(const std::map<std::string, Tally>& tallies, const std::string& from, const std::string& to,
              GroupAccountCounts& into) {
  for (const auto& [key, tally] : tallies) {
    auto fields = split_tab_fields(key);
    if (!fields || fields->day < from || fields->day > to) continue;
    add_counts(into[{fields->pool, fields->account}], tally.requests, tally.limited);
  }
}

}  // namespace

class Statistics::Held {
 public:
  explicit Held(const Statistics& owner)
      : owner_(const_cast<Statistics&>(owner)), lock_(owner.state_mutex_), exceptions_(std::uncaught_exceptions()) {}
  ~Held() {
    if (std::uncaught_exceptions() > exceptions_) owner_.broken_ = true;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool poisoned() const { return owner_.broken_; }
  State* operator->() const { return &owner_.state_; }

 private:
  Statistics& owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

bool is_session_tally_key(std::string_view key) {
  const size_t tab = key.find('\t');
  if (tab == std::string_view::npos) return false;
  std::optional<std::u32string> day = decode_utf8(key.substr(0, tab));
  return day && day->size() == 10 && is_session_id(key.substr(tab + 1));
}

void retain_statistics(StatisticsContent& content, int64_t now) {
  const std::string cutoff = day_text(now - kRetentionSeconds);
  prune(content.tallies, kMaxTallies, [&](const std::string& key) {
    auto fields = split_tab_fields(key);
    return !fields || fields->day < cutoff;
  });
  prune(content.sessions, kMaxSessionTallies,
        [&](const std::string& key) { return !is_session_tally_key(key) || key.substr(0, key.find('\t')) < cutoff; });
  std::set<std::string> folders;
  for (const auto& [key, tally] : content.tallies) folders.insert(split_tab_fields(key)->folder);
  std::erase_if(content.names, [&](const auto& entry) { return !folders.contains(entry.first); });
}

Statistics::Statistics(StatisticsContent loaded, int64_t loaded_at) {
  Held state(*this);
  state->content = std::move(loaded);
  state->recent_since = loaded_at;
}

void Statistics::merge(const TallyBatch& batch, int64_t now) {
  now = std::max<int64_t>(now, 0);
  if (batch.empty()) return;
  const int64_t bucket = now / kBucketSeconds * kBucketSeconds;
  Held state(*this);
  if (state.poisoned()) return;
  for (const auto& [key, tally] : batch) {
    auto fields = split_tab_fields(key);
    if (!fields) continue;
    add_counts(state->recent[{bucket, fields->pool, fields->account}], tally.requests, tally.limited);
    if (fields->session.empty()) {
      add_tally(state->content.tallies[key], tally);
      continue;
    }
    const std::string session = fields->day + '\t' + fields->session;
    fields->session.clear();
    add_tally(state->content.tallies[statistics_key(*fields)], tally);
    add_tally(state->content.sessions[session], tally);
  }
  std::erase_if(state->recent, [&](const auto& entry) { return entry.first.bucket + kRecentKeepSeconds < now; });
  state->dirty = true;
  ++state->changes;
}

void Statistics::add_names(const std::map<std::string, std::string>& names) {
  if (names.empty()) return;
  Held state(*this);
  if (state.poisoned()) return;
  for (const auto& [folder, name] : names) state->content.names[folder] = name;
}

GroupAccountCounts Statistics::past_days_counts(int64_t days, int64_t now) const {
  GroupAccountCounts result;
  Held state(*this);
  if (state.poisoned()) return result;
  sum_days(state->content.tallies, day_text(now - days * kDay), day_text(now - kDay), result);
  return result;
}

GroupAccountCounts Statistics::recent_counts(int64_t window, int64_t now, bool fall_back) const {
  GroupAccountCounts result;
  Held state(*this);
  if (state.poisoned()) return result;
  const int64_t start = now - window;
  for (const auto& [key, counts] : state->recent) {
    if (key.bucket + kBucketSeconds > start && key.bucket <= now) {
      add_counts(result[{key.pool, key.account}], counts.requests, counts.limited);
    }
  }
  if (fall_back && state->recent_since > start) {
    GroupAccountCounts by_day;
    sum_days(state->content.tallies, day_text(start), day_text(now), by_day);
    for (const auto& [group_account, counts] : by_day) {
      RequestCounts& into = result[group_account];
      into.requests = std::max(into.requests, counts.requests);
      into.limited = std::max(into.limited, counts.limited);
    }
  }
  return result;
}

bool Statistics::statistics_reach_back(int64_t days, int64_t now) const {
  Held state(*this);
  if (state.poisoned()) return false;
  std::optional<std::string> smallest;
  for (const auto& [key, tally] : state->content.tallies) {
    auto fields = split_tab_fields(key);
    if (fields && (!smallest || fields->day < *smallest)) smallest = std::move(fields->day);
  }
  return smallest && *smallest <= day_text(now - days * kDay);
}

std::optional<StatisticsContent> Statistics::content() const {
  Held state(*this);
  if (state.poisoned()) return std::nullopt;
  return state->content;
}

bool Statistics::dirty() const {
  Held state(*this);
  return !state.poisoned() && state->dirty;
}

std::optional<Statistics::SaveCopy> Statistics::copy_for_save(int64_t now, bool force) {
  Held state(*this);
  if (state.poisoned() || !state->dirty) return std::nullopt;
  if (!force && now - state->last_saved < kStatisticsSaveEvery) return std::nullopt;
  retain_statistics(state->content, now);
  return SaveCopy{state->content, state->changes};
}

void Statistics::mark_saved(uint64_t changes_copied, int64_t now) {
  Held state(*this);
  if (state.poisoned()) return;
  if (state->changes == changes_copied) state->dirty = false;
  state->last_saved = now;
}

}  // namespace lanternwick
