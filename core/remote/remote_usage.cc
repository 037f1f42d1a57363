#include "core/remote/remote_usage.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/records/record_reader.h"
#include "core/records/record_writer.h"

namespace lanternwick {
namespace {

using records::RecordField;
using records::RecordShape;
using records::UnknownKeys;

constexpr RecordShape shape(std::string_view name, std::span<const RecordField> fields) {
  return RecordShape{.name = name, .fields = fields, .unknown = UnknownKeys::skip};
}

constexpr RecordField kTopFields[] = {{"machines", false}};
constexpr RecordShape kTopShape = shape("RemoteUsage", kTopFields);

constexpr RecordField kMachineReadFields[] = {
    {"tried_at", true},          {"as_of", false},      {"reason", false},     {"failures", false},
    {"accounts", false},         {"sessions", false},   {"health", false},     {"call", false},
    {"status_unknown_at", false}, {"leases_at", false}, {"lease_failed", false}, {"restricted", false},
    {"health_since", false},     {"sessions_since", false}, {"short", false},  {"at_risk", false},
    {"pool", false},
};
constexpr RecordShape kMachineReadShape = shape("MachineRead", kMachineReadFields);

constexpr RecordField kAccountReadFields[] = {
    {"id", true},       {"used_percent", false}, {"observed_at", false}, {"usage_status", false},
    {"enabled", false}, {"windows", false},      {"resets_at", false},
};
constexpr RecordShape kAccountReadShape = shape("AccountRead", kAccountReadFields);

constexpr RecordField kSessionsReadFields[] = {{"counts", false}, {"rows", false}, {"degraded", false}};
constexpr RecordShape kSessionsReadShape = shape("SessionsRead", kSessionsReadFields);

constexpr RecordField kSessionReadFields[] = {
    {"id", true},         {"group", true},      {"why", true},   {"agent", false},
    {"launch_id", false}, {"session_id", false}, {"since", false},
};
constexpr RecordShape kSessionReadShape = shape("SessionRead", kSessionReadFields);

constexpr RecordField kHealthReadFields[] = {{"state", false}, {"checks", false}};
constexpr RecordShape kHealthReadShape = shape("HealthRead", kHealthReadFields);

constexpr RecordField kShortGroupFields[] = {{"pool", true}, {"provider", true}, {"critical", false}, {"since", true}};
constexpr RecordShape kShortGroupShape = shape("ShortGroup", kShortGroupFields);

constexpr RecordField kPoolReadFields[] = {{"cap", false}, {"used", true}};
constexpr RecordShape kPoolReadShape = shape("PoolRead", kPoolReadFields);

Status read_optional_f64(const json::Value& v, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  double d = 0;
  LW_RETURN_IF_ERROR(records::read_f64(v, d));
  out = d;
  return {};
}

Status read_optional_bool(const json::Value& v, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  bool b = false;
  LW_RETURN_IF_ERROR(records::read_bool(v, b));
  out = b;
  return {};
}

Result<uint64_t> read_count(const json::Value& v) {
  uint64_t n = 0;
  if (!v.is_integer() || !v.get_u64(n)) return records::type_error(v, "u64");
  return n;
}

Result<UsageWindow> read_window(const json::Value& value) {
  auto list = read_usage_windows(json::Value::array({value}));
  if (!list.ok()) return std::move(list).error();
  return std::move(list->front());
}

Result<AccountRead> read_account_read(const json::Value& value) {
  AccountRead a;
  LW_RETURN_IF_ERROR(records::read_record(value, kAccountReadShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, a.id);
      case 1: return read_optional_f64(v, a.used_percent);
      case 2: return records::read_optional_i64(v, a.observed_at);
      case 3: return records::read_optional_text(v, a.usage_status);
      case 4: return read_optional_bool(v, a.enabled);
      case 5: return records::read_list(v, a.windows, read_window);
      default: return records::read_optional_i64(v, a.resets_at);
    }
  }));
  return a;
}

Result<SessionRead> read_session_read(const json::Value& value) {
  SessionRead s;
  LW_RETURN_IF_ERROR(records::read_record(value, kSessionReadShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, s.id);
      case 1: return records::read_text(v, s.group);
      case 2: return records::read_text(v, s.why);
      case 3: return records::read_optional_text(v, s.agent);
      case 4: return records::read_optional_text(v, s.launch_id);
      case 5: return records::read_optional_text(v, s.session_id);
      default: return records::read_optional_i64(v, s.since);
    }
  }));
  return s;
}

Result<SessionsRead> read_sessions_read(const json::Value& value) {
  SessionsRead s;
  LW_RETURN_IF_ERROR(
      records::read_record(value, kSessionsReadShape, [&](size_t field, const json::Value& v) -> Status {
        switch (field) {
          case 0: return records::read_map(v, s.counts, read_count);
          case 1: return records::read_list(v, s.rows, read_session_read);
          default: return records::read_text_list(v, s.degraded);
        }
      }));
  return s;
}

Result<HealthRead> read_health_read(const json::Value& value) {
  HealthRead h;
  LW_RETURN_IF_ERROR(records::read_record(value, kHealthReadShape, [&](size_t field, const json::Value& v) -> Status {
    if (field == 0) return records::read_text(v, h.state);
    return records::read_text_map(v, h.checks);
  }));
  return h;
}

Result<ShortGroup> read_short_group(const json::Value& value) {
  ShortGroup g;
  LW_RETURN_IF_ERROR(records::read_record(value, kShortGroupShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, g.pool);
      case 1: return records::read_text(v, g.provider);
      case 2: return records::read_bool(v, g.critical);
      default: return records::read_i64(v, g.since);
    }
  }));
  return g;
}

Result<PoolRead> read_pool_read(const json::Value& value) {
  PoolRead p;
  LW_RETURN_IF_ERROR(records::read_record(value, kPoolReadShape, [&](size_t field, const json::Value& v) -> Status {
    if (field == 0) {
      std::optional<uint32_t> cap;
      LW_RETURN_IF_ERROR(records::read_optional_u32(v, cap));
      if (cap) p.cap = *cap;
      return {};
    }
    return records::read_u32(v, p.used);
  }));
  return p;
}

Status read_short_list(const json::Value& v, std::optional<std::vector<ShortGroup>>& out) {
  return records::read_optional(v, out, [](const json::Value& list) -> Result<std::vector<ShortGroup>> {
    std::vector<ShortGroup> groups;
    LW_RETURN_IF_ERROR(records::read_list(list, groups, read_short_group));
    return groups;
  });
}

Result<MachineRead> read_machine_read(const json::Value& value) {
  MachineRead m;
  LW_RETURN_IF_ERROR(records::read_record(value, kMachineReadShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_i64(v, m.tried_at);
      case 1: return records::read_optional_i64(v, m.as_of);
      case 2: return records::read_optional_text(v, m.reason);
      case 3: return records::read_u32(v, m.failures);
      case 4: return records::read_list(v, m.accounts, read_account_read);
      case 5: return records::read_optional(v, m.sessions, read_sessions_read);
      case 6: return records::read_optional(v, m.health, read_health_read);
      case 7: return records::read_optional_text(v, m.call);
      case 8: return records::read_optional_i64(v, m.status_unknown_at);
      case 9: return records::read_optional_i64(v, m.leases_at);
      case 10: return records::read_bool(v, m.lease_failed);
      case 11: return records::read_bool(v, m.restricted);
      case 12: return records::read_optional_i64(v, m.health_since);
      case 13: return records::read_optional_i64(v, m.sessions_since);
      case 14: return read_short_list(v, m.short_groups);
      case 15: return read_short_list(v, m.at_risk_groups);
      default: return records::read_optional(v, m.pool, read_pool_read);
    }
  }));
  return m;
}

void write_optional_f64(json::Writer& w, const std::optional<double>& d) {
  if (d) {
    w.floating(*d);
  } else {
    w.null();
  }
}

void write_account_read(json::Writer& w, const AccountRead& a) {
  w.begin_object();
  w.key("id").string(a.id);
  w.key("used_percent");
  write_optional_f64(w, a.used_percent);
  records::write_i64_if_present(w, "observed_at", a.observed_at);
  w.key("usage_status");
  records::write_text_or_null(w, a.usage_status);
  w.key("enabled");
  if (a.enabled) {
    w.boolean(*a.enabled);
  } else {
    w.null();
  }
  if (!a.windows.empty()) {
    w.key("windows").begin_array();
    for (const UsageWindow& window : a.windows) {
      w.begin_object();
      w.key("name").string(window.name);
      w.key("used_percent").floating(window.used_percent);
      w.key("resets_at");
      records::write_i64_or_null(w, window.resets_at);
      w.end_object();
    }
    w.end_array();
  }
  records::write_i64_if_present(w, "resets_at", a.resets_at);
  w.end_object();
}

void write_sessions_read(json::Writer& w, const SessionsRead& s) {
  w.begin_object();
  w.key("counts").begin_object();
  for (const auto& entry : s.counts) w.key(entry.first).unsigned_integer(entry.second);
  w.end_object();
  w.key("rows").begin_array();
  for (const SessionRead& row : s.rows) {
    w.begin_object();
    w.key("id").string(row.id);
    w.key("group").string(row.group);
    w.key("why").string(row.why);
    w.key("agent");
    records::write_text_or_null(w, row.agent);
    w.key("launch_id");
    records::write_text_or_null(w, row.launch_id);
    w.key("session_id");
    records::write_text_or_null(w, row.session_id);
    records::write_i64_if_present(w, "since", row.since);
    w.end_object();
  }
  w.end_array();
  records::write_text_list_entry(w, "degraded", s.degraded);
  w.end_object();
}

void write_short_list(json::Writer& w, std::string_view key, const std::optional<std::vector<ShortGroup>>& groups) {
  if (!groups) return;
  w.key(key).begin_array();
  for (const ShortGroup& g : *groups) {
    w.begin_object();
    w.key("pool").string(g.pool);
    w.key("provider").string(g.provider);
    w.key("critical").boolean(g.critical);
    w.key("since").integer(g.since);
    w.end_object();
  }
  w.end_array();
}

void write_machine_read(json::Writer& w, const MachineRead& m) {
  w.begin_object();
  w.key("tried_at").integer(m.tried_at);
  w.key("as_of");
  records::write_i64_or_null(w, m.as_of);
  w.key("reason");
  records::write_text_or_null(w, m.reason);
  w.key("failures").unsigned_integer(m.failures);
  w.key("accounts").begin_array();
  for (const AccountRead& a : m.accounts) write_account_read(w, a);
  w.end_array();
  w.key("sessions");
  if (m.sessions) {
    write_sessions_read(w, *m.sessions);
  } else {
    w.null();
  }
  w.key("health");
  if (m.health) {
    w.begin_object();
    w.key("state").string(m.health->state);
    records::write_text_map_entry(w, "checks", m.health->checks);
    w.end_object();
  } else {
    w.null();
  }
  w.key("call");
  records::write_text_or_null(w, m.call);
  w.key("status_unknown_at");
  records::write_i64_or_null(w, m.status_unknown_at);
  w.key("leases_at");
  records::write_i64_or_null(w, m.leases_at);
  w.key("lease_failed").boolean(m.lease_failed);
  w.key("restricted").boolean(m.restricted);
  w.key("health_since");
  records::write_i64_or_null(w, m.health_since);
  w.key("sessions_since");
  records::write_i64_or_null(w, m.sessions_since);
  write_short_list(w, "short", m.short_groups);
  write_short_list(w, "at_risk", m.at_risk_groups);
  if (m.pool) {
    w.key("pool").begin_object();
    w.key("cap");
    records::write_i64_or_null(w, m.pool->cap);
    w.key("used").unsigned_integer(m.pool->used);
    w.end_object();
  }
  w.end_object();
}

}  // namespace

Result<RemoteUsage> parse_remote_usage(std::string_view text) {
  LW_ASSIGN_OR_RETURN(json::Value top, json::read_strict(text));
  RemoteUsage machines;
  LW_RETURN_IF_ERROR(records::read_record(top, kTopShape, [&](size_t, const json::Value& v) -> Status {
    return records::read_map(v, machines, read_machine_read);
  }));
  return machines;
}

RemoteUsage read_remote_usage(const std::filesystem::path& data_dir) {
  auto text = read_private_file((data_dir / kRemoteUsageFile).string(), kRemoteUsageLimit);
  if (!text.ok()) return {};
  auto machines = parse_remote_usage(*text);
  if (!machines.ok()) return {};
  return std::move(machines).value();
}

std::string write_remote_usage(const RemoteUsage& machines) {
  json::Writer w;
  w.begin_object();
  w.key("machines").begin_object();
  for (const auto& entry : machines) {
    w.key(entry.first);
    write_machine_read(w, entry.second);
  }
  w.end_object();
  w.end_object();
  return std::move(w).take();
}

bool has_health_problem(const MachineRead& read) {
  if (read.failures >= 3 || !read.health) return false;
  for (const auto& check : read.health->checks) {
    if (check.second == "fail" || (check.first == "owner" && check.second != "ok")) return true;
  }
  return false;
}

std::vector<const SessionRead*> needs_you_rows(const MachineRead& read) {
  std::vector<const SessionRead*> rows;
  if (read.failures > 2 || !read.sessions) return rows;
  for (const SessionRead& row : read.sessions->rows) {
    if (row.group == "needs_you" && (row.why == "stuck" || row.why == "duplicate")) rows.push_back(&row);
  }
  return rows;
}

}  // namespace lanternwick
