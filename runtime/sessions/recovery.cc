#include "runtime/sessions/recovery.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/path_components.h"
#include "core/organizations/launch_group_check.h"
#include "core/records/policy_records.h"
#include "core/rules/group_table.h"
#include "core/sessions/capacity_json.h"
#include "core/sessions/agent_config_folders.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/resuming_sessions.h"
#include "runtime/sessions/agent_sessions.h"
#include "runtime/sessions/machine_sessions.h"

namespace lanternwick {
namespace {

constexpr int64_t kReadingFor = 300;
constexpr int64_t kKnownLimitFor = 600;
constexpr int64_t kDay = 86'400;
constexpr int64_t kContinuedAfter = 120;
constexpr int64_t kStoppedAgainWithin = 1800;

int64_t plus_held(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}
int64_t minus_held(int64_t a, int64_t b) {
  if (b > 0 && a < std::numeric_limits<int64_t>::min() + b) return std::numeric_limits<int64_t>::min();
  return a - b;
}
uint32_t next_attempt(uint32_t attempt) {
  return attempt == std::numeric_limits<uint32_t>::max() ? attempt : attempt + 1;
}

bool open_stop(const Wait& w) { return w.state == "waiting" || w.state == "claimed"; }
bool feature_window(const UsageWindow& w) { return w.name.starts_with("feature_"); }

const Account* stop_account(const Snapshot& snapshot, const Wait& stop) {
  for (const Account& a : snapshot.accounts) {
    if (a.id == stop.account && provider_name(a.provider) == stop.provider) return &a;
  }
  return nullptr;
}

const Account* account_by_id(const Snapshot& snapshot, std::string_view id) {
  for (const Account& a : snapshot.accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

bool eligible(const Snapshot& snapshot, const Account& a, const Wait& stop, const Account& owner) {
  if (!a.enabled || snapshot.assigned_to.contains(a.id) || a.kind != AccountKind::oauth ||
      provider_name(a.provider) != stop.provider) {
    return false;
  }
  if (isolated_organization_check(snapshot, a, stop.directory)) return false;
  return account_serves_group(snapshot, a, owner.pool) ||
         isolated_organization_check(snapshot, owner, stop.directory).has_value();
}

// A stored time may be any 64-bit number, so it is compared with now less a span, never subtracted.
bool ready_reading(const Account& a, const Wait& stop, double switch_level, int64_t now) {
  if (!a.usage_health || a.usage_health->status != "ok") return false;
  const int64_t checked = a.usage_health->checked_at;
  if (checked > now || checked < now - kReadingFor) return false;
  if (!a.usage) return false;
  const Usage& u = *a.usage;
  if (u.observed_at <= stop.stopped_at || u.observed_at > now || u.observed_at < now - kReadingFor) return false;
  std::optional<double> level;
  if (u.windows.empty()) {
    level = u.used_percent;
  } else {
    for (const UsageWindow& w : u.windows) {
      if (!feature_window(w)) level = level ? std::max(*level, w.used_percent) : w.used_percent;
    }
  }
  if (!level || !std::isfinite(*level) || *level < 0 || *level >= switch_level) return false;
  if (u.resets_at && *u.resets_at <= now) return false;
  for (const UsageWindow& w : u.windows) {
    if (w.resets_at && *w.resets_at <= now) return false;
  }
  return true;
}

std::optional<int64_t> known_limit_until(const Account& a, int64_t now) {
  if (!a.usage || a.usage->observed_at < now - kKnownLimitFor) return std::nullopt;
  const Usage& u = *a.usage;
  std::optional<int64_t> until;
  if (u.windows.empty()) {
    if (u.used_percent >= 100 && u.resets_at && *u.resets_at > now) until = u.resets_at;
    return until;
  }
  for (const UsageWindow& w : u.windows) {
    if (feature_window(w) || w.used_percent < 100 || !w.resets_at || *w.resets_at <= now) continue;
    until = until ? std::max(*until, *w.resets_at) : *w.resets_at;
  }
  return until;
}

int64_t backoff_seconds(uint32_t attempt) {
  switch (attempt) {
    case 0: return 120;
    case 1: return 300;
    case 2: return 600;
    default: return 900;
  }
}

std::optional<std::string> canonical_folder(const std::string& directory) {
  if (directory.empty() || directory.front() != '/') return std::nullopt;
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(directory, error);
  if (error || !std::filesystem::is_directory(canonical, error) || error) return std::nullopt;
  return canonical.string();
}

// A new waiting stop on a saved OAuth account that the folder's organization admits.
Result<Wait> make_stop(const Snapshot& snapshot, const std::string& event, const std::string& session,
                       const std::string& account_id, const std::string& directory, int64_t now) {
  const Account* account = account_by_id(snapshot, account_id);
  if (account == nullptr || account->kind != AccountKind::oauth) return Error{recovery_message::kInvalid};
  if (auto refused = isolated_organization_check(snapshot, *account, directory)) return Error{*refused};
  Wait stop;
  stop.event = event;
  stop.session = session;
  stop.account = account->id;
  stop.provider = std::string(provider_name(account->provider));
  stop.pool = account->pool;
  stop.directory = directory;
  stop.stopped_at = now;
  stop.state = "waiting";
  return stop;
}

bool launch_id_rule(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

struct LaunchEntry {
  std::string launch_id;
  int64_t launched_at = 0;
  std::optional<std::string> transcript;
};

std::optional<int64_t> modified_secs(const std::string& path) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(path, error);
  if (error) return std::nullopt;
  const auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value::string(*s) : json::Value(); }
json::Value optional_number(const std::optional<int64_t>& n) {
  return n ? json::Value::signed_integer(*n) : json::Value();
}

const char* mode_word(StopMode mode) {
  switch (mode) {
    case StopMode::capacity: return "capacity";
    case StopMode::probe: return "probe";
    case StopMode::none: break;
  }
  return nullptr;
}

}  // namespace

RecoveryAccounts recovery_accounts(const LimitEvidence& evidence, const Snapshot& snapshot,
                                   const std::vector<std::string>& usage_state, int64_t now) {
  RecoveryAccounts sets;
  sets.usage_state.insert(usage_state.begin(), usage_state.end());
  auto limits = evidence.limited.lock();
  if (limits.poisoned()) {
    for (const Account& a : snapshot.accounts) sets.limited.insert(a.id);
    return sets;
  }
  for (const auto& [account_id, limit] : *limits) {
    if (limit.until > now) {
      sets.limited.insert(account_id);
      if (limit.reason) sets.active_limit.insert(account_id);
      continue;
    }
    const Account* a = account_by_id(snapshot, account_id);
    if (a == nullptr || !a->usage || a->usage->observed_at <= limit.until) sets.limited.insert(account_id);
  }
  return sets;
}

StopOutcome recovery_stop_outcome(const Wait& stop, const Snapshot& snapshot, const RecoveryAccounts& accounts,
                                  int64_t now) {
  StopOutcome outcome;
  if (stop.state != "waiting") return outcome;
  const Account* owner = stop_account(snapshot, stop);
  std::vector<const Account*> eligible_accounts;
  if (owner != nullptr) {
    for (const Account& a : snapshot.accounts) {
      if (eligible(snapshot, a, stop, *owner)) eligible_accounts.push_back(&a);
    }
    std::set<std::pair<Provider, std::string>> limited_identities;
    for (const std::string& id : accounts.limited) {
      const Account* a = account_by_id(snapshot, id);
      if (a != nullptr && a->identity) limited_identities.emplace(a->provider, *a->identity);
    }
    const double level = managed_release_percent(snapshot.policies, owner->provider, owner->pool);
    for (const Account* a : eligible_accounts) {
      if (accounts.limited.contains(a->id) || accounts.usage_state.contains(a->id)) continue;
      if (a->identity && limited_identities.contains({a->provider, *a->identity})) continue;
      if (ready_reading(*a, stop, level, now)) outcome.candidates.push_back(a->id);
    }
    if (!outcome.candidates.empty()) {
      std::sort(outcome.candidates.begin(), outcome.candidates.end());
      outcome.mode = StopMode::capacity;
      return outcome;
    }
  }
  if (stop.kind == "billing") {
    outcome.reason = "billing";
    return outcome;
  }
  if (owner == nullptr) {
    outcome.reason = "account_removed";
    return outcome;
  }
  std::vector<const Account*> probe;
  for (const Account* a : eligible_accounts) {
    if (!accounts.active_limit.contains(a->id) && !accounts.usage_state.contains(a->id)) probe.push_back(a);
  }
  std::stable_sort(probe.begin(), probe.end(), [&](const Account* a, const Account* b) {
    const bool a_limited = accounts.limited.contains(a->id);
    const bool b_limited = accounts.limited.contains(b->id);
    if (a_limited != b_limited) return !a_limited;
    return a->id < b->id;
  });
  if (probe.empty()) {
    outcome.reason = "no_account";
    return outcome;
  }
  std::optional<int64_t> earliest_reset;
  for (const Account* a : probe) {
    if (std::optional<int64_t> until = known_limit_until(*a, now)) {
      earliest_reset = earliest_reset ? std::min(*earliest_reset, *until) : *until;
    } else {
      outcome.candidates.push_back(a->id);
    }
  }
  if (outcome.candidates.empty()) {
    outcome.reason = "reset";
    outcome.probe_at = earliest_reset;
    return outcome;
  }
  const int64_t probe_at = plus_held(stop.stopped_at, backoff_seconds(stop.attempt));
  outcome.probe_at = probe_at;
  if (now < probe_at) {
    outcome.candidates.clear();
    outcome.reason = "backoff";
    return outcome;
  }
  outcome.mode = StopMode::probe;
  return outcome;
}

AgentProcesses list_agent_processes(const std::filesystem::path& data_folder, const Clock& clock) {
  AgentProcesses processes;
  for (const LiveClaudeSession& session : live_claude_sessions(data_folder, scan_agent_processes())) {
    processes.insert_or_assign(session.session_id, LiveAgentProcess{session.pid, session.status});
  }
  return processes;
}

std::vector<std::optional<int64_t>> session_activity_times(
    const std::filesystem::path& data_folder, const std::vector<std::pair<std::string, std::string>>& pairs) {
  const std::vector<std::filesystem::path> homes = activity_config_folders(data_folder);
  // The homes whose "projects" hold a folder of the working folder, found once per working folder.
  std::map<std::string, std::vector<const std::filesystem::path*>> candidates;
  std::vector<std::optional<int64_t>> times;
  for (const auto& [folder, session] : pairs) {
    auto [found, fresh] = candidates.try_emplace(folder);
    if (fresh) {
      for (const std::filesystem::path& home : homes) {
        std::error_code error;
        if (std::filesystem::is_directory(home / "projects" / project_folder_name(folder), error)) {
          found->second.push_back(&home);
        }
      }
    }
    std::optional<int64_t> latest;
    for (const std::filesystem::path* home : found->second) {
      if (std::optional<int64_t> at = read_agent_session_dirs(*home, folder, session)) {
        latest = latest ? std::max(*latest, *at) : *at;
      }
    }
    times.push_back(latest);
  }
  return times;
}

Result<json::Value> recovery_status(const std::filesystem::path& data_folder, const Snapshot& snapshot,
                                    const RecoveryAccounts& accounts, int64_t now, const Clock& clock) {
  LW_ASSIGN_OR_RETURN(std::vector<Wait> stops, load_recovery(data_folder));
  (void)prune_recovery(stops, now, std::nullopt);
  uint64_t waiting = 0;
  uint64_t claimed = 0;
  std::set<std::string> open_sessions;
  std::optional<int64_t> oldest_open;
  for (const Wait& w : stops) {
    if (w.state == "waiting") ++waiting;
    if (w.state == "claimed") ++claimed;
    if (open_stop(w)) {
      open_sessions.insert(w.session);
      oldest_open = oldest_open ? std::min(*oldest_open, w.stopped_at) : w.stopped_at;
    }
  }
  std::map<std::string, LaunchEntry> launches;
  AgentProcesses processes;
  std::map<size_t, std::optional<int64_t>> activity;
  if (oldest_open) {
    for (const json::Value& record : launch_records_since(data_folder, minus_held(*oldest_open, kDay), clock)) {
      if (!record.is_object()) continue;
      const json::Value* id = record.find("launch_id");
      const json::Value* session = record.find("provider_session_id");
      if (id == nullptr || !id->is_string() || !launch_id_rule(id->as_string()) || session == nullptr ||
          !session->is_string() || !open_sessions.contains(session->as_string())) {
        continue;
      }
      LaunchEntry entry{id->as_string(), 0, std::nullopt};
      if (const json::Value* at = record.find("launched_at"); at != nullptr && at->is_integer()) {
        if (!at->get_i64(entry.launched_at)) entry.launched_at = 0;
      }
      if (const json::Value* t = record.find("transcript"); t != nullptr && t->is_string()) {
        std::error_code error;
        if (std::filesystem::is_regular_file(t->as_string(), error)) entry.transcript = t->as_string();
      }
      auto found = launches.find(session->as_string());
      if (found == launches.end()) {
        launches.emplace(session->as_string(), std::move(entry));
      } else if (entry.launched_at > found->second.launched_at) {
        found->second = std::move(entry);
      }
    }
    processes = list_agent_processes(data_folder, clock);
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<size_t> which;
    for (size_t i = 0; i < stops.size(); ++i) {
      if (stops[i].provider == "claude" && open_sessions.contains(stops[i].session)) {
        pairs.emplace_back(stops[i].directory, stops[i].session);
        which.push_back(i);
      }
    }
    const std::vector<std::optional<int64_t>> times = session_activity_times(data_folder, pairs);
    for (size_t k = 0; k < which.size() && k < times.size(); ++k) activity[which[k]] = times[k];
  }
  json::Value::Items sessions;
  uint64_t ready_count = 0;
  for (size_t i = 0; i < stops.size(); ++i) {
    const Wait& stop = stops[i];
    // Every stop of a session that has an open stop shows its launch, activity and process.
    const bool open = open_sessions.contains(stop.session);
    const StopOutcome outcome = recovery_stop_outcome(stop, snapshot, accounts, now);
    json::Value continued_as;
    bool continued = false;
    const LaunchEntry* entry = nullptr;
    if (open) {
      if (auto found = launches.find(stop.session); found != launches.end()) entry = &found->second;
    }
    if (entry != nullptr) {
      if (std::optional<json::Value> record = read_launch_record(data_folder, entry->launch_id)) {
        if (const json::Value* as = record->find("continued_as"); as != nullptr && !as->is_null()) {
          continued_as = *as;
          continued = true;
        }
        int64_t launched_at = 0;
        if (const json::Value* at = record->find("launched_at");
            at != nullptr && at->is_integer() && at->get_i64(launched_at) &&
            launched_at > plus_held(stop.stopped_at, kContinuedAfter)) {
          continued = true;
        }
      }
    }
    json::Value transcript_at;
    if (stop.provider == "claude" && open) {
      std::optional<int64_t> at;
      if (entry != nullptr && entry->transcript) at = modified_secs(*entry->transcript);
      if (auto found = activity.find(i); found != activity.end() && found->second) {
        at = at ? std::max(*at, *found->second) : *found->second;
      }
      transcript_at = optional_number(at);
    }
    json::Value live;
    if (open) {
      if (auto found = processes.find(stop.session); found != processes.end()) {
        live = json::Value::object({{"pid", json::Value::unsigned_integer(found->second.pid)},
                                    {"status", json::Value::string(found->second.status)}});
      }
    }
    const bool ready = outcome.mode != StopMode::none && !continued;
    if (ready) ++ready_count;
    json::Value::Items candidates;
    for (const std::string& c : outcome.candidates) candidates.push_back(json::Value::string(c));
    const char* mode = mode_word(outcome.mode);
    LW_ASSIGN_OR_RETURN(json::Value record, recovery_record_answer(stop));
    sessions.push_back(sorted_json({
        {"stop", std::move(record)},
        {"ready", json::Value::boolean(ready)},
        {"continued", json::Value::boolean(continued)},
        {"mode", mode != nullptr ? json::Value::string(mode) : json::Value()},
        {"candidates", json::Value::array(std::move(candidates))},
        {"probe_at", optional_number(outcome.probe_at)},
        {"reason", optional_text(outcome.reason)},
        {"launch_id", entry != nullptr ? json::Value::string(entry->launch_id) : json::Value()},
        {"continued_as", std::move(continued_as)},
        {"transcript", entry != nullptr ? optional_text(entry->transcript) : json::Value()},
        {"transcript_at", std::move(transcript_at)},
        {"live", std::move(live)},
    }));
  }
  return sorted_json({
      {"version", json::Value::unsigned_integer(1)},
      {"observed_at", json::Value::signed_integer(now)},
      {"coverage", json::Value::string("registered_sessions_only")},
      {"source", json::Value::string("host_reported")},
      {"accounts", json::Value::unsigned_integer(snapshot.accounts.size())},
      {"limit_unavailable_accounts", json::Value::unsigned_integer(accounts.limited.size())},
      {"waiting_sessions", json::Value::unsigned_integer(waiting)},
      {"claimed_sessions", json::Value::unsigned_integer(claimed)},
      {"ready_sessions", json::Value::unsigned_integer(ready_count)},
      {"sessions", json::Value::array(std::move(sessions))},
  });
}

Status recovery_register_command(const std::filesystem::path& data_folder, const Snapshot& snapshot,
                                 const std::string& event, const std::string& session, const std::string& account_id,
                                 const std::string& directory, int64_t now) {
  if (!valid_stop_identifier(event) || !valid_stop_identifier(session)) return Error{recovery_message::kInvalid};
  const std::optional<std::string> folder = canonical_folder(directory);
  if (!folder) return Error{recovery_message::kInvalid};
  MutexLock held(recovery_lock());
  LW_ASSIGN_OR_RETURN(std::vector<Wait> stops, load_recovery(data_folder));
  std::vector<std::string> pruned = prune_recovery(stops, now, std::nullopt);
  for (const Wait& w : stops) {
    if (w.event != event) continue;
    if (w.session == session && w.account == account_id && paths_equal(w.directory, *folder)) {
      return {};
    }
    return Error{recovery_message::kInvalid};
  }
  if (std::find(pruned.begin(), pruned.end(), event) != pruned.end()) return {};
  const std::vector<std::string> removed = load_pruned_events(data_folder);
  if (std::find(removed.begin(), removed.end(), event) != removed.end()) return {};
  for (const Wait& w : stops) {
    if (w.session == session && open_stop(w)) return Error{recovery_message::kInvalid};
  }
  LW_ASSIGN_OR_RETURN(Wait stop, make_stop(snapshot, event, session, account_id, *folder, now));
  stops.push_back(std::move(stop));
  return write_recovery(data_folder, stops, now, std::move(pruned), event);
}

Result<Wait> recovery_claim_command(const std::filesystem::path& data_folder, const std::string& event,
                                    const std::string& account_id, const Snapshot& snapshot,
                                    const RecoveryAccounts& accounts, const AgentProcesses& processes, int64_t now,
                                    const Clock& clock) {
  MutexLock held(recovery_lock());
  LW_ASSIGN_OR_RETURN(std::vector<Wait> stops, load_recovery(data_folder));
  std::vector<std::string> pruned = prune_recovery(stops, now, std::nullopt);
  auto found = std::find_if(stops.begin(), stops.end(), [&](const Wait& w) { return w.event == event; });
  if (found == stops.end()) return Error{recovery_message::kNotReady};
  if (processes.contains(found->session) || session_is_resuming(data_folder, found->session, now, clock) ||
      session_runs_hosted(data_folder, found->session)) {
    return Error{recovery_message::kStillRuns};
  }
  const StopOutcome outcome = recovery_stop_outcome(*found, snapshot, accounts, now);
  if (std::find(outcome.candidates.begin(), outcome.candidates.end(), account_id) == outcome.candidates.end()) {
    return Error{recovery_message::kNotReady};
  }
  found->state = "claimed";
  found->selected_account = account_id;
  found->mode = mode_word(outcome.mode);
  Wait claimed = *found;
  LW_RETURN_IF_ERROR(write_recovery(data_folder, stops, now, std::move(pruned), event));
  return claimed;
}

Result<HookStop> recovery_hook_command(const std::filesystem::path& data_folder, const Snapshot& snapshot,
                                       const std::string& session, const std::string& account_id,
                                       const std::string& directory, bool billing, int64_t now) {
  if (!valid_stop_identifier(session)) return Error{recovery_message::kInvalid};
  std::string folder;
  if (std::optional<std::string> canonical = canonical_folder(directory)) {
    folder = *canonical;
  } else if (!directory.empty() && directory.front() == '/') {
    folder = directory;
  } else {
    return Error{recovery_message::kInvalid};
  }
  const char* kind = billing ? "billing" : "limit";
  MutexLock held(recovery_lock());
  LW_ASSIGN_OR_RETURN(std::vector<Wait> stops, load_recovery(data_folder));
  std::vector<std::string> pruned = prune_recovery(stops, now, std::nullopt);
  for (Wait& w : stops) {
    if (w.session != session || w.state != "waiting") continue;
    w.stopped_at = now;
    w.attempt = next_attempt(w.attempt);
    w.kind = kind;
    const std::string event = w.event;
    LW_RETURN_IF_ERROR(write_recovery(data_folder, stops, now, std::move(pruned), event));
    return HookStop{event, true};
  }
  uint32_t attempt = 0;
  auto claimed = std::find_if(stops.begin(), stops.end(),
                              [&](const Wait& w) { return w.session == session && w.state == "claimed"; });
  if (claimed != stops.end()) {
    claimed->state = "resumed";
    attempt = next_attempt(claimed->attempt);
  } else {
    const Wait* latest = nullptr;
    for (const Wait& w : stops) {
      if (w.session == session && w.state == "resumed" && w.mode && (latest == nullptr || w.stopped_at >= latest->stopped_at)) {
        latest = &w;
      }
    }
    if (latest != nullptr && latest->stopped_at >= now - kStoppedAgainWithin) attempt = next_attempt(latest->attempt);
  }
  const std::string event = "cc-" + session + "-" + std::to_string(now);
  if (!valid_stop_identifier(event) ||
      std::any_of(stops.begin(), stops.end(), [&](const Wait& w) { return w.event == event; })) {
    return Error{recovery_message::kInvalid};
  }
  LW_ASSIGN_OR_RETURN(Wait stop, make_stop(snapshot, event, session, account_id, folder, now));
  stop.kind = kind;
  stop.attempt = attempt;
  stops.push_back(std::move(stop));
  LW_RETURN_IF_ERROR(write_recovery(data_folder, stops, now, std::move(pruned), event));
  return HookStop{event, false};
}

}  // namespace lanternwick
