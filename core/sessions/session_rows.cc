#include "core/sessions/session_rows.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/json/json_writer.h"
#include "core/sessions/capacity_json.h"

namespace lanternwick {
namespace {

constexpr int64_t kGraceSecs = 120;

const json::Value& null_value() {
  static const json::Value null;
  return null;
}

// The member, or null when the value is no object or lacks it.
const json::Value& member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return null_value();
  const json::Value* found = value.find(key);
  return found != nullptr ? *found : null_value();
}

const std::string* text(const json::Value& value) { return value.is_string() ? &value.as_string() : nullptr; }

std::optional<int64_t> signed_integer(const json::Value& value) {
  int64_t n = 0;
  if (!value.is_integer() || !value.get_i64(n)) return std::nullopt;
  return n;
}

// JSON equality: integers compare by value whichever sign the reader gave them.
bool same(const json::Value& a, const json::Value& b) {
  if (a.is_integer() && b.is_integer()) {
    int64_t x = 0;
    int64_t y = 0;
    uint64_t ux = 0;
    uint64_t uy = 0;
    if (a.get_i64(x) && b.get_i64(y)) return x == y;
    if (a.get_u64(ux) && b.get_u64(uy)) return ux == uy;
    return false;
  }
  return a == b;
}

bool is_true(const json::Value& value) { return value.is_bool() && value.as_bool(); }

json::Value text_or_null(const json::Value& value) { return value.is_string() ? value : json::Value(); }

// The rows of one call with what they share.
struct Gathered {
  std::vector<json::Value> findings;
  std::vector<json::Value> launches;
  std::unordered_set<std::string> live_ids;
  bool has_now = false;
  int64_t now = 0;
  std::vector<json::Value> waiting;
  std::unordered_map<std::string, json::Value> held;
};

std::vector<json::Value> array_items(const json::Value& value) {
  return value.is_array() ? value.items() : std::vector<json::Value>{};
}

json::Value live_row(const json::Value& live, const Gathered& g, const SessionRowInputs& in) {
  const json::Value& launch_id = member(live, "launch_id");
  const json::Value& session_id = member(live, "session_id");
  const json::Value* launch = nullptr;
  if (!launch_id.is_null()) {
    for (const json::Value& record : g.launches) {
      if (same(member(record, "launch_id"), launch_id)) {
        launch = &record;
        break;
      }
    }
  }
  std::vector<std::string_view> acts;
  if (const std::string* id = text(launch_id); id != nullptr && in.attachable.contains(*id)) acts = {"attach", "end"};

  const json::Value* held = nullptr;
  const json::Value* wait = nullptr;
  if (const std::string* id = text(session_id)) {
    if (auto it = g.held.find(*id); it != g.held.end()) held = &it->second;
    if (auto it = in.monitors.find(*id); it != in.monitors.end()) wait = &it->second;
  }
  std::string_view group;
  std::string_view why;
  const json::Value* duplicate = nullptr;
  if (!session_id.is_null()) {
    for (const json::Value& finding : g.findings) {
      if (same(member(finding, "kind"), json::Value::string("duplicate")) &&
          same(member(finding, "session_id"), session_id)) {
        duplicate = &finding;
        break;
      }
    }
  }
  bool stuck = false;
  if (duplicate == nullptr && !launch_id.is_null()) {
    stuck = std::any_of(g.findings.begin(), g.findings.end(), [&launch_id](const json::Value& finding) {
      return same(member(finding, "kind"), json::Value::string("stuck")) &&
             same(member(finding, "launch_id"), launch_id);
    });
  }
  if (duplicate != nullptr) {
    if (same(member(member(*duplicate, "close"), "pid"), member(live, "pid"))) acts.push_back("close_copy");
    group = "needs_you";
    why = "duplicate";
  } else if (stuck) {
    group = "needs_you";
    why = "stuck";
  } else if (held != nullptr) {
    group = "waiting";
    why = "limit";
  } else if (wait != nullptr) {
    group = "waiting";
    why = "monitoring";
  } else {
    group = "running";
    why = is_true(member(live, "quiet")) ? "quiet" : "working";
  }
  json::Value pool = text_or_null(member(live, "pool"));
  if (pool.is_null() && launch != nullptr) pool = text_or_null(member(*launch, "pool"));
  json::Value::Members fields = {
      {"agent", member(live, "agent")},
      {"folder", member(live, "folder")},
      {"pid", member(live, "pid")},
      {"session_id", session_id},
      {"launch_id", launch_id},
      {"account", account_label(in.labels, member(live, "account_id"))},
      {"pool", std::move(pool)},
      {"origin", member(live, "surface")},
      {"since", member(live, "started_at")},
      {"quiet_minutes", member(live, "quiet_minutes")},
      {"task", member(live, "task")},
      {"probe_at", held != nullptr ? member(*held, "probe_at") : json::Value()},
      {"wait", wait != nullptr ? *wait : json::Value()},
  };
  return make_session_row(group, why, "pid:" + json::write_value(member(live, "pid")), std::move(fields), acts);
}

json::Value stop_row(const json::Value& entry, const Gathered& g, const SessionRowInputs& in) {
  const json::Value& stop = member(entry, "stop");
  std::string_view group = "waiting";
  std::string_view why = "limit";
  std::vector<std::string_view> acts;
  if (same(member(stop, "provider"), json::Value::string("claude")) && entry.is_object() &&
      entry.find("transcript_at") != nullptr && entry.find("transcript_at")->is_null()) {
    group = "ended";
    why = "no_transcript";
  } else if (continued_since_stop(entry, g.has_now, g.now)) {
    group = "ended";
    why = "moved_on";
    acts = {"continue"};
  } else if (is_true(member(entry, "ready"))) {
    group = "needs_you";
    why = "ready_to_continue";
    acts = {"continue"};
  }
  json::Value::Members fields = {
      {"agent", agent_of_provider(member(stop, "provider"))},
      {"folder", member(stop, "directory")},
      {"session_id", member(stop, "session")},
      {"launch_id", member(entry, "launch_id")},
      {"account", account_label(in.labels, member(stop, "account"))},
      {"pool", member(stop, "pool")},
      {"origin", json::Value()},
      {"since", member(stop, "stopped_at")},
      {"probe_at", member(entry, "probe_at")},
  };
  const std::string* event = text(member(stop, "event"));
  return make_session_row(group, why, "stop:" + (event != nullptr ? *event : std::string()), std::move(fields), acts);
}

json::Value launch_row(const json::Value& record, const SessionRowInputs& in) {
  const std::string* state = text(member(record, "state"));
  const json::Value& ended = member(record, "ended");
  const std::string* end_kind = text(member(ended, "kind"));
  if (end_kind == nullptr) end_kind = text(ended);
  std::string_view group = "ended";
  std::string_view why = end_kind != nullptr ? std::string_view(*end_kind) : std::string_view("ended");
  if (state != nullptr && *state == "gone") {
    group = "needs_you";
    why = "gone";
  }
  std::vector<std::string_view> acts;
  const bool has_session = member(record, "session_id").is_string();
  if (has_session && same(member(record, "provider"), json::Value::string("claude"))) acts = {"continue"};
  std::optional<int64_t> since = signed_integer(member(ended, "at"));
  if (!since) since = signed_integer(member(record, "launched_at"));
  json::Value::Members fields = {
      {"agent", agent_of_provider(member(record, "provider"))},
      {"folder", member(record, "folder")},
      {"launch_id", member(record, "launch_id")},
      {"session_id", text_or_null(member(record, "session_id"))},
      {"account", account_label(in.labels, member(record, "account_id"))},
      {"pool", member(record, "pool")},
      {"origin", member(record, "surface")},
      {"since", since ? json::Value::signed_integer(*since) : json::Value()},
      {"task", member(record, "task")},
  };
  const std::string* launch_id = text(member(record, "launch_id"));
  return make_session_row(group, why, "launch:" + (launch_id != nullptr ? *launch_id : std::string()),
                          std::move(fields), acts);
}

std::string_view closed_why(const json::Value& reason) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kReasons = {{
      {"stuck", "closed_stuck"},
      {"restart", "closed_restart"},
      {"host_idle", "closed_idle_window"},
      {"duplicate", "closed_duplicate"},
      {"seen_live", "ended_seen"},
      {"seen_gone", "ended"},
  }};
  if (const std::string* word = text(reason)) {
    for (const auto& entry : kReasons) {
      if (entry.first == *word) return entry.second;
    }
  }
  return "closed_idle";
}

json::Value closed_row(const json::Value& entry, const std::string& session) {
  const json::Value& reason = member(entry, "reason");
  std::vector<std::string_view> acts;
  if (!same(reason, json::Value::string("seen_gone"))) acts = {"continue"};
  json::Value::Members fields = {
      {"agent", json::Value::string("claude-code")},
      {"folder", member(entry, "cwd")},
      {"session_id", json::Value::string(session)},
      {"launch_id", member(entry, "launch_id")},
      {"account", json::Value()},
      {"pool", json::Value()},
      {"origin", json::Value()},
      {"since", member(entry, "at")},
  };
  return make_session_row("ended", closed_why(reason), "closed:" + session, std::move(fields), acts);
}

}  // namespace

json::Value make_session_row(std::string_view group, std::string_view why, std::string id, json::Value::Members fields,
                             const std::vector<std::string_view>& acts) {
  json::Value list = json::Value::array();
  for (std::string_view act : acts) list.items().push_back(json::Value::string(std::string(act)));
  fields.push_back({"id", json::Value::string(std::move(id))});
  fields.push_back({"group", json::Value::string(std::string(group))});
  fields.push_back({"why", json::Value::string(std::string(why))});
  fields.push_back({"acts", std::move(list)});
  return sorted_json(std::move(fields));
}

bool continued_since_stop(const json::Value& entry, bool has_now, int64_t now) {
  if (is_true(member(entry, "continued"))) return true;
  const std::optional<int64_t> stopped = signed_integer(member(member(entry, "stop"), "stopped_at"));
  if (!stopped) return false;
  const __int128 after = static_cast<__int128>(*stopped) + kGraceSecs;
  if (const std::optional<int64_t> written = signed_integer(member(entry, "transcript_at")); written && *written > after) {
    return true;
  }
  return has_now && same(member(member(entry, "live"), "status"), json::Value::string("busy")) && now > after;
}

json::Value agent_of_provider(const json::Value& provider) {
  const std::string* name = text(provider);
  if (name == nullptr) return json::Value();
  return json::Value::string(*name == "claude" ? std::string("claude-code") : *name);
}

json::Value account_label(const std::map<std::string, std::string>& labels, const json::Value& account_id) {
  const std::string* id = text(account_id);
  if (id == nullptr) return json::Value();
  auto found = labels.find(*id);
  return found != labels.end() ? json::Value::string(found->second) : json::Value();
}

int group_rank(const json::Value& row) {
  static constexpr std::array<std::string_view, 4> kGroups = {"needs_you", "running", "waiting", "ended"};
  if (const std::string* group = text(member(row, "group"))) {
    for (size_t i = 0; i < kGroups.size(); ++i) {
      if (kGroups[i] == *group) return static_cast<int>(i);
    }
  }
  return 4;
}

std::vector<json::Value> waiting_recovery_entries(const json::Value& recovery) {
  std::vector<json::Value> waiting;
  for (const json::Value& entry : array_items(member(recovery, "sessions"))) {
    if (same(member(member(entry, "stop"), "state"), json::Value::string("waiting"))) waiting.push_back(entry);
  }
  return waiting;
}

bool row_order(const json::Value& a, const json::Value& b) {
  const int rank_a = group_rank(a);
  const int rank_b = group_rank(b);
  if (rank_a != rank_b) return rank_a < rank_b;
  const std::optional<int64_t> since_a = signed_integer(member(a, "since"));
  const std::optional<int64_t> since_b = signed_integer(member(b, "since"));
  return since_a && (!since_b || *since_a > *since_b);
}

json::Value build_session_rows(const SessionRowInputs& in) {
  Gathered g;
  g.findings = array_items(member(in.tree, "findings"));
  g.launches = array_items(member(in.tree, "launches"));
  const std::vector<json::Value> live = array_items(member(in.tree, "live"));
  for (const json::Value& entry : live) {
    if (const std::string* id = text(member(entry, "session_id"))) g.live_ids.insert(*id);
  }
  if (const std::optional<int64_t> observed = signed_integer(member(in.tree, "observed_at"))) {
    g.has_now = true;
    g.now = *observed;
  }
  g.waiting = waiting_recovery_entries(in.recovery);
  for (const json::Value& entry : g.waiting) {
    const std::string* session = text(member(member(entry, "stop"), "session"));
    if (session != nullptr && g.live_ids.contains(*session) && !continued_since_stop(entry, g.has_now, g.now)) {
      g.held[*session] = entry;
    }
  }
  std::unordered_set<std::string> shown = g.live_ids;

  std::vector<json::Value> rows;
  for (const json::Value& entry : live) rows.push_back(live_row(entry, g, in));
  for (const json::Value& entry : g.waiting) {
    const std::string* session = text(member(member(entry, "stop"), "session"));
    if (session == nullptr || !shown.insert(*session).second) continue;
    rows.push_back(stop_row(entry, g, in));
  }
  for (const json::Value& record : g.launches) {
    if (same(member(record, "state"), json::Value::string("running"))) continue;
    if (const std::string* session = text(member(record, "session_id")); session != nullptr && !shown.insert(*session).second) {
      continue;
    }
    rows.push_back(launch_row(record, in));
  }
  for (const json::Value& entry : in.resumable) {
    const std::string* session = text(member(entry, "session"));
    if (session == nullptr || same(member(entry, "reason"), json::Value::string("restart_back"))) continue;
    if (!shown.insert(*session).second) continue;
    rows.push_back(closed_row(entry, *session));
  }
  std::stable_sort(rows.begin(), rows.end(), row_order);

  std::map<std::string, uint64_t> counts = {{"ended", 0}, {"needs_you", 0}, {"running", 0}, {"waiting", 0}};
  for (const json::Value& row : rows) {
    if (const std::string* group = text(member(row, "group"))) {
      if (auto it = counts.find(*group); it != counts.end()) ++it->second;
    }
  }
  json::Value::Members count_members;
  for (const auto& count : counts) count_members.push_back({count.first, json::Value::unsigned_integer(count.second)});
  json::Value degraded = json::Value::array(array_items(member(in.tree, "degraded")));
  if (in.recovery.is_null()) degraded.items().push_back(json::Value::string("recovery"));
  return sorted_json({{"counts", json::Value::object(std::move(count_members))},
                      {"degraded", std::move(degraded)},
                      {"observed_at", member(in.tree, "observed_at")},
                      {"rows", json::Value::array(std::move(rows))}});
}

}  // namespace lanternwick
