#include "core/remote/remote_answers.h"

#include <set>

namespace lanternwick {
namespace {

const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

std::optional<std::string> word_of(const json::Value* v) {
  if (v && v->is_string() && is_remote_word(v->as_string())) return v->as_string();
  return std::nullopt;
}

std::optional<std::string> id_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_string() && is_remote_id(v->as_string())) return v->as_string();
  int64_t n = 0;
  if (v->is_integer() && v->get_i64(n)) return std::to_string(n);
  return std::nullopt;
}

std::optional<int64_t> integer_of(const json::Value* v) {
  int64_t n = 0;
  if (v && v->is_integer() && v->get_i64(n)) return n;
  return std::nullopt;
}

// The first 16 windows, or none at all when one of them breaks the form: a reading with a window
// left out would show the account's usage lower than the other computer saw it.
std::vector<UsageWindow> read_windows(const json::Value* windows) {
  std::vector<UsageWindow> out;
  if (!windows || !windows->is_array()) return out;
  std::set<std::string> names;
  for (const json::Value& w : windows->items()) {
    if (out.size() >= kRemoteWindowLimit) break;
    std::optional<std::string> name = word_of(member(w, "name"));
    const json::Value* used = member(w, "used_percent");
    double percent = 0;
    if (!name || !used || !used->get_double(percent) || !(percent >= 0 && percent <= 100) ||
        !names.insert(*name).second) {
      return {};
    }
    out.push_back(UsageWindow{*name, percent, integer_of(member(w, "resets_at"))});
  }
  return out;
}

AccountRead account_read(const std::string& id, const json::Value& match) {
  AccountRead read;
  read.id = id;
  const json::Value* usage = member(match, "usage");
  if (usage && usage->is_object()) {
    double percent = 0;
    if (const json::Value* p = usage->find("used_percent"); p && p->get_double(percent)) read.used_percent = percent;
    read.observed_at = integer_of(usage->find("observed_at"));
    read.windows = read_windows(usage->find("windows"));
    read.resets_at = integer_of(usage->find("resets_at"));
  }
  if (const json::Value* health = member(match, "usage_health")) {
    if (const json::Value* status = member(*health, "status"); status && status->is_string()) {
      read.usage_status = status->as_string();
    }
  }
  if (const json::Value* enabled = member(match, "enabled"); enabled && enabled->is_bool()) {
    read.enabled = enabled->as_bool();
  }
  return read;
}

std::optional<HealthRead> read_health_answer(const json::Value& health) {
  const json::Value* schema = member(health, "schema");
  if (!schema || !schema->is_string() || schema->as_string() != "agent-health/1") return std::nullopt;
  HealthRead read;
  if (const json::Value* checks = member(health, "checks")) read.checks = read_health_checks(*checks);
  read.state = word_of(member(health, "state")).value_or("unknown");
  return read;
}

std::optional<PoolRead> read_capacity(const json::Value& health) {
  const json::Value* pool = member(health, "pool");
  if (!pool || !pool->is_object()) return std::nullopt;
  const json::Value* used = pool->find("used");
  uint64_t n = 0;
  if (!used || !used->is_integer() || !used->get_u64(n) || n > UINT32_MAX) return std::nullopt;
  PoolRead read{std::nullopt, static_cast<uint32_t>(n)};
  const json::Value* cap = pool->find("cap");
  if (!cap || cap->is_null()) return read;
  int64_t c = 0;
  if (!cap->is_integer() || !cap->get_i64(c) || c < 1 || c > 500) return std::nullopt;
  read.cap = c;
  return read;
}

json::Value row_member(const json::Value& row, std::string_view key) {
  const json::Value* v = member(row, key);
  return v ? *v : json::Value::null();
}

}  // namespace

bool is_remote_word(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

bool is_remote_id(std::string_view text) {
  if (text.empty() || text.size() > 160) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == ':' || c == '-')) {
      return false;
    }
  }
  return true;
}

Result<json::Value::Items> take_account_list(const json::Value& answer) {
  if (answer.is_array()) return answer.items();
  if (const json::Value* list = member(answer, "accounts"); list && list->is_array()) return list->items();
  return Error{kAccountListUnreadable};
}

std::vector<AccountRead> build_account_reads(const std::vector<Account>& accounts,
                                             const std::optional<std::string>& pool, const json::Value::Items& list) {
  std::vector<AccountRead> reads;
  if (!pool || list.empty()) return reads;
  for (const Account& account : accounts) {
    if (account.pool != *pool) continue;
    for (const json::Value& element : list) {
      const json::Value* label = member(element, "label");
      const json::Value* provider = member(element, "provider");
      if (label && label->is_string() && label->as_string() == account.label && provider && provider->is_string() &&
          provider->as_string() == provider_name(account.provider)) {
        reads.push_back(account_read(account.id, element));
        break;
      }
    }
  }
  return reads;
}

std::optional<std::vector<ShortGroup>> read_short_groups(const json::Value& value, bool since_required) {
  if (!value.is_array()) return std::nullopt;
  std::vector<ShortGroup> groups;
  for (const json::Value& element : value.items()) {
    if (groups.size() >= kShortGroupLimit) break;
    std::optional<std::string> pool = word_of(member(element, "pool"));
    std::optional<std::string> provider = word_of(member(element, "provider"));
    if (!pool || !provider) continue;
    int64_t since = 0;
    if (since_required) {
      std::optional<int64_t> given = integer_of(member(element, "since"));
      if (!given) continue;
      since = *given;
    }
    bool seen = false;
    for (const ShortGroup& g : groups) seen = seen || (g.pool == *pool && g.provider == *provider);
    if (seen) continue;
    const json::Value* critical = member(element, "critical");
    groups.push_back(ShortGroup{*pool, *provider, critical && critical->is_bool() && critical->as_bool(), since});
  }
  return groups;
}

std::vector<SessionRead> read_session_rows(const json::Value& rows, size_t limit) {
  std::vector<SessionRead> out;
  if (!rows.is_array()) return out;
  for (const json::Value& row : rows.items()) {
    if (out.size() >= limit) break;
    std::optional<std::string> id = id_of(member(row, "id"));
    std::optional<std::string> group = word_of(member(row, "group"));
    std::optional<std::string> why = word_of(member(row, "why"));
    if (!id || !group || !why || *group == "ended") continue;
    out.push_back(SessionRead{*id, *group, *why, word_of(member(row, "agent")), id_of(member(row, "launch_id")),
                              id_of(member(row, "session_id")), integer_of(member(row, "since"))});
  }
  return out;
}

std::map<std::string, std::string> read_health_checks(const json::Value& checks) {
  std::map<std::string, std::string> out;
  if (!checks.is_array()) return out;
  for (const json::Value& check : checks.items()) {
    std::optional<std::string> id = word_of(member(check, "id"));
    std::optional<std::string> state = word_of(member(check, "state"));
    if (id && state) out.insert_or_assign(*id, *state);
  }
  return out;
}

std::optional<SessionsRead> read_sessions_answer(const json::Value& sessions) {
  const json::Value* counts = member(sessions, "counts");
  if (!counts || !counts->is_object()) return std::nullopt;
  SessionsRead read;
  for (const json::Member& m : counts->members()) {
    uint64_t n = 0;
    if (is_remote_word(m.key) && m.value.is_integer() && m.value.get_u64(n)) read.counts.insert_or_assign(m.key, n);
  }
  if (const json::Value* rows = sessions.find("rows")) read.rows = read_session_rows(*rows, kRemoteRowLimit);
  if (const json::Value* degraded = sessions.find("degraded"); degraded && degraded->is_array()) {
    for (const json::Value& d : degraded->items()) {
      if (std::optional<std::string> w = word_of(&d)) read.degraded.push_back(*w);
    }
  }
  return read;
}

std::optional<json::Value> summarize_session_rows(const json::Value& answer) {
  const json::Value* rows = member(answer, "rows");
  if (!rows || !rows->is_array()) return std::nullopt;
  uint64_t needs_you = 0, running = 0, waiting = 0, ended = 0;
  json::Value::Items kept;
  for (const json::Value& row : rows->items()) {
    const json::Value* group = member(row, "group");
    const std::string g = group && group->is_string() ? group->as_string() : std::string();
    needs_you += g == "needs_you";
    running += g == "running";
    waiting += g == "waiting";
    ended += g == "ended";
    if (g == "ended" || kept.size() >= kRemoteRowLimit) continue;
    json::Value::Members reduced;
    for (std::string_view key : {"id", "group", "why", "agent", "launch_id", "session_id", "since"}) {
      reduced.push_back({std::string(key), row_member(row, key)});
    }
    kept.push_back(json::Value::object(std::move(reduced)));
  }
  json::Value::Items degraded;
  if (const json::Value* d = answer.find("degraded"); d && d->is_array()) {
    for (const json::Value& w : d->items()) {
      if (word_of(&w)) degraded.push_back(w);
    }
  }
  return json::Value::object({
      {"counts", json::Value::object({{"needs_you", json::Value::unsigned_integer(needs_you)},
                                      {"running", json::Value::unsigned_integer(running)},
                                      {"waiting", json::Value::unsigned_integer(waiting)},
                                      {"ended", json::Value::unsigned_integer(ended)}})},
      {"rows", json::Value::array(std::move(kept))},
      {"degraded", json::Value::array(std::move(degraded))},
  });
}

Result<MachineReading> reading_from_status(const json::Value& answer, const std::vector<Account>& accounts,
                                           const std::optional<std::string>& pool) {
  if (!answer.is_object()) return Error{kAccountListUnreadable};
  const json::Value* list = answer.find("accounts");
  if (!list) return Error{kAccountListUnreadable};
  LW_ASSIGN_OR_RETURN(json::Value::Items items, take_account_list(*list));
  MachineReading reading;
  reading.accounts = build_account_reads(accounts, pool, items);
  if (const json::Value* sessions = answer.find("sessions")) reading.sessions = read_sessions_answer(*sessions);
  if (const json::Value* health = answer.find("health"); health && health->is_object()) {
    reading.health = read_health_answer(*health);
    reading.pool = read_capacity(*health);
  }
  if (const json::Value* s = answer.find("short")) reading.short_groups = read_short_groups(*s, true);
  if (const json::Value* r = answer.find("at_risk")) reading.at_risk_groups = read_short_groups(*r, false);
  return reading;
}

Result<MachineReading> reading_from_account_list(const json::Value& answer, const json::Value* rows_answer,
                                                 const std::vector<Account>& accounts,
                                                 const std::optional<std::string>& pool) {
  LW_ASSIGN_OR_RETURN(json::Value::Items items, take_account_list(answer));
  MachineReading reading;
  reading.accounts = build_account_reads(accounts, pool, items);
  if (rows_answer) {
    if (std::optional<json::Value> summary = summarize_session_rows(*rows_answer)) {
      reading.sessions = read_sessions_answer(*summary);
    }
  }
  return reading;
}

}  // namespace lanternwick
