#include "core/statistics/analytics_state.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

Error unreadable() { return Error{"The analytics state could not be read."}; }

bool read_u32(const json::Value& value, uint32_t& out) {
  uint64_t v = 0;
  if (!value.get_u64(v) || v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool read_bool(const json::Value& value, bool& out) {
  if (!value.is_bool()) return false;
  out = value.as_bool();
  return true;
}

bool read_optional_i64(const json::Value& value, std::optional<int64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  int64_t v = 0;
  if (!value.get_i64(v)) return false;
  out = v;
  return true;
}

bool read_known(const json::Value& value, std::optional<std::map<std::string, KnownAccount>>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_object() || json::has_repeated_key(value)) return false;
  std::map<std::string, KnownAccount> known;
  for (const json::Member& m : value.members()) {
    if (!m.value.is_array() || m.value.items().size() != 2) return false;
    const json::Value& provider = m.value.items()[0];
    const json::Value& kind = m.value.items()[1];
    if (!provider.is_string() || !kind.is_string()) return false;
    known[m.key] = KnownAccount{provider.as_string(), kind.as_string()};
  }
  out = std::move(known);
  return true;
}

}  // namespace

std::string analytics_state_text(const AnalyticsState& s) {
  json::Writer w;
  w.begin_object();
  w.key("rule").unsigned_integer(s.rule);
  w.key("installed").boolean(s.installed);
  if (s.disclosed_at) w.key("disclosed_at").integer(*s.disclosed_at);
  if (s.enabled) w.key("enabled").boolean(*s.enabled);
  if (s.notice_at) w.key("notice_at").integer(*s.notice_at);
  if (s.notice_version != 0) w.key("notice_version").unsigned_integer(s.notice_version);
  if (s.shown_version != 0) w.key("shown_version").unsigned_integer(s.shown_version);
  if (s.sent) w.key("sent").boolean(true);
  if (s.shared_no) w.key("shared_no").boolean(true);
  w.key("active_day");
  if (s.active_day) {
    w.integer(*s.active_day);
  } else {
    w.null();
  }
  w.key("known");
  if (s.known) {
    w.begin_object();
    for (const auto& [id, account] : *s.known) {
      w.key(id).begin_array().string(account.first).string(account.second).end_array();
    }
    w.end_object();
  } else {
    w.null();
  }
  if (s.machine_first) w.key("machine_first").boolean(true);
  w.end_object();
  return std::move(w).take();
}

Result<AnalyticsState> parse_analytics_state(std::string_view bytes) {
  auto value = json::read_strict(bytes);
  if (!value.ok() || !value->is_object() || json::has_repeated_key(*value)) return unreadable();
  AnalyticsState s;
  for (const json::Member& m : value->members()) {
    const json::Value& v = m.value;
    bool ok = true;
    if (m.key == "rule") {
      ok = read_u32(v, s.rule);
    } else if (m.key == "installed") {
      ok = read_bool(v, s.installed);
    } else if (m.key == "disclosed_at") {
      ok = read_optional_i64(v, s.disclosed_at);
    } else if (m.key == "enabled") {
      if (v.is_null()) {
        s.enabled.reset();
      } else {
        bool on = false;
        ok = read_bool(v, on);
        s.enabled = on;
      }
    } else if (m.key == "notice_at") {
      ok = read_optional_i64(v, s.notice_at);
    } else if (m.key == "notice_version") {
      ok = read_u32(v, s.notice_version);
    } else if (m.key == "shown_version") {
      ok = read_u32(v, s.shown_version);
    } else if (m.key == "sent") {
      ok = read_bool(v, s.sent);
    } else if (m.key == "shared_no") {
      ok = read_bool(v, s.shared_no);
    } else if (m.key == "active_day") {
      ok = read_optional_i64(v, s.active_day);
    } else if (m.key == "known") {
      ok = read_known(v, s.known);
    } else if (m.key == "machine_first") {
      ok = read_bool(v, s.machine_first);
    }
    if (!ok) return unreadable();
  }
  return s;
}

Result<std::optional<AnalyticsState>> load_analytics_state(const std::filesystem::path& file) {
  if (auto status = platform::link_status(file.string()); !status.ok() && status.error().not_found()) {
    return std::optional<AnalyticsState>();
  }
  auto bytes = read_private_file(file.string(), kAnalyticsStateReadLimit);
  if (!bytes.ok()) return unreadable();
  LW_ASSIGN_OR_RETURN(AnalyticsState state, parse_analytics_state(*bytes));
  return std::optional<AnalyticsState>(std::move(state));
}

Status save_analytics_state(const std::filesystem::path& file, const AnalyticsState& state) {
  return write_private_file(file.string(), analytics_state_text(state));
}

Status set_aside_analytics_state(const std::filesystem::path& file, int64_t now) {
  const std::string aside = file.string() + ".damaged-" + std::to_string(now);
  if (!platform::rename_file(file.string(), aside).ok()) return Error{"The analytics state could not be set aside."};
  return {};
}

}  // namespace lanternwick
