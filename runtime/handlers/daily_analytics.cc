#include "runtime/handlers/daily_analytics.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include "base/path_components.h"
#include "core/limits/spend_file.h"
#include "core/log/digest_files.h"
#include "core/log/error_counts.h"
#include "core/log/event_log.h"
#include "platform/files.h"
#include "runtime/handlers/account_events.h"
#include "runtime/handlers/analytics.h"

namespace lanternwick {
namespace {

using json::Value;
constexpr size_t kEntriesPerDay = 64;
constexpr size_t kReportedPerDay = 30;
constexpr int64_t kReportedDays = 7;

// The folder and day of this process's last report.
struct LastReport {
  Mutex mu;
  std::optional<std::string> folder GUARDED_BY(mu);
  std::optional<int64_t> day GUARDED_BY(mu);
};
LastReport& last_error_report() {
  static LastReport report;
  return report;
}

struct Entry {
  std::string klass, code;
  int64_t count = 0;
};
// Largest count first, then class and code in byte order.
bool before(const Entry& a, const Entry& b) {
  return std::tie(b.count, a.klass, a.code) < std::tie(a.count, b.klass, b.code);
}
std::vector<Entry> entries_of(const std::map<std::string, std::map<std::string, int64_t>>& classes) {
  std::vector<Entry> out;
  for (const auto& [klass, codes] : classes) {
    for (const auto& [code, count] : codes) out.push_back({klass, code, count});
  }
  std::sort(out.begin(), out.end(), before);
  return out;
}

Value::Members activity_props(const Snapshot& s, const std::filesystem::path& data_dir, int64_t now) {
  uint64_t enabled = 0, claude = 0, codex = 0, oauth = 0, api_key = 0, setup_token = 0, rotation_on = 0;
  std::set<std::pair<Provider, std::string>> pools;
  for (const Account& a : s.accounts) {
    enabled += a.enabled;
    (a.provider == Provider::claude ? claude : codex) += 1;
    oauth += a.kind == AccountKind::oauth;
    api_key += a.kind == AccountKind::api_key;
    setup_token += a.kind == AccountKind::setup_token;
    pools.insert({a.provider, a.pool});
  }
  for (const RotationPolicy& p : s.policies) rotation_on += p.enabled;
  auto n = [](uint64_t v) { return Value::unsigned_integer(v); };
  Value::Members props = {{"accounts", n(s.accounts.size())}, {"enabled", n(enabled)},
                          {"claude", n(claude)},              {"codex", n(codex)},
                          {"oauth", n(oauth)},                {"api_key", n(api_key)},
                          {"setup_token", n(setup_token)},    {"pools", n(pools.size())},
                          {"rotation_on", n(rotation_on)},    {"project_rules", n(s.rules.size())},
                          {"projects", n(s.projects.size())}, {"chains", n(s.chains.size())}};
  if (Result<SpendFile> spend = load_spend_file(data_dir); spend.ok()) {
    std::vector<std::string> groups;
    for (const Project& p : s.projects) groups.push_back(p.pool);
    prune_spend_file(*spend, &groups, now);
    const auto open = std::count_if(spend->questions.begin(), spend->questions.end(),
                                    [](const CeilingQuestion& q) { return !q.answer; });
    props.push_back({"ceilings", n(spend->ceilings.size())});
    props.push_back({"ceiling_questions", n(static_cast<uint64_t>(open))});
  }
  return props;
}

// Moves the tally into the file; true when anything was moved.
bool merge_tally(const std::filesystem::path& file) {
  EventLog& log = process_event_log();
  MutexLock held(log.error_counts_lock());
  const ProblemCounts moved = log.take_problem_counts();
  if (moved.empty()) return false;
  ErrorDays days = read_error_counts(file);
  for (const auto& [key, count] : moved) {
    const auto& [day, klass, code] = key;
    days[day][klass][code] += static_cast<int64_t>(count);
  }
  for (auto& [day, classes] : days) {
    std::vector<Entry> entries = entries_of(classes);
    if (entries.size() <= kEntriesPerDay) continue;
    classes.clear();
    for (size_t i = 0; i < kEntriesPerDay; ++i) classes[entries[i].klass][entries[i].code] = entries[i].count;
  }
  write_error_counts(file, days);
  return true;
}

struct Reported {
  int64_t day;
  Entry entry;
};

// Takes the past days out of the file; the last seven days' largest entries are reported.
std::vector<Reported> take_past_days(const std::filesystem::path& folder, int64_t today, bool merged) {
  EventLog& log = process_event_log();
  MutexLock held(log.error_counts_lock());
  {
    LastReport& last = last_error_report();
    MutexLock lock(last.mu);
    const std::string here = folder.string();
    if (!merged && last.folder && paths_equal(*last.folder, here) && last.day == today) return {};
    last.folder = here;
    last.day = today;
  }
  const std::filesystem::path file = folder / kErrorCountsFile;
  if (!platform::link_status(file.string()).ok()) return {};
  ErrorDays days = read_error_counts(file);
  if (days.empty() || days.begin()->first >= today) return {};
  std::vector<Reported> report;
  for (auto it = days.begin(); it != days.end() && it->first < today;) {
    if (it->first >= today - kReportedDays) {
      std::vector<Entry> entries = entries_of(it->second);
      entries.resize(std::min(entries.size(), kReportedPerDay));
      for (Entry& e : entries) report.push_back({it->first, std::move(e)});
    }
    it = days.erase(it);
  }
  write_error_counts(file, days);
  return report;
}

}  // namespace

void aggregate_daily_analytics(AnalyticsHandle& handle, const Snapshot& snapshot, int64_t now) {
  const int64_t today = digest_day_number(now);
  std::optional<int64_t> active_day;
  {
    auto state = handle.state().lock();
    active_day = state->active_day;
  }
  if (active_day != today &&
      prepare_analytics_event(handle, "app_active", activity_props(snapshot, handle.data_dir(), now))) {
    auto state = handle.state().lock();
    state->active_day = today;
    write_analytics_state(handle, *state);
  }

  if (!handle.switched_on().load()) {
    EventLog& log = process_event_log();
    MutexLock held(log.error_counts_lock());
    (void)log.take_problem_counts();
  } else {
    const bool merged = merge_tally(handle.data_dir() / kErrorCountsFile);
    ProblemCounts refused;
    for (const Reported& r : take_past_days(handle.data_dir(), today, merged)) {
      const bool queued = prepare_analytics_event(handle, "app_error",
                                                  {{"class", Value::string(r.entry.klass)},
                                                   {"code", Value::string(r.entry.code)},
                                                   {"count", Value::signed_integer(r.entry.count)},
                                                   {"day", Value::string(digest_day_text(r.day))}});
      if (!queued) refused[{r.day, r.entry.klass, r.entry.code}] += static_cast<uint64_t>(r.entry.count);
    }
    if (!refused.empty()) {
      EventLog& log = process_event_log();
      MutexLock held(log.error_counts_lock());
      log.put_back_problem_counts(refused);
    }
  }
  track_known_accounts(handle, snapshot, "sync");
}

}  // namespace lanternwick
