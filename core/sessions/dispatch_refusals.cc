#include "core/sessions/dispatch_refusals.h"

#include <algorithm>
#include <map>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/saturating.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kMaxFile = 65536;
constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;
constexpr size_t kMaxRefusals = 2000;

std::mutex& refusals_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::filesystem::path record_path(const std::filesystem::path& data_folder) {
  return data_folder / kDispatchRefusalsFile;
}

bool file_exists(const std::filesystem::path& data_folder) {
  return platform::link_status(record_path(data_folder).string()).ok();
}

bool valid_request(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool valid_group(std::string_view group) {
  return !group.empty() && group.size() <= 32 && std::all_of(group.begin(), group.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A time or a text member: absent or null leaves `out` unset; false for a value of another kind.
bool read_time(const json::Value& v, std::optional<int64_t>& out) {
  if (v.is_null()) return true;
  int64_t t = 0;
  if (!v.get_i64(t)) return false;
  out = t;
  return true;
}

bool read_text(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}

json::Value time_or_null(const std::optional<int64_t>& t) {
  return t ? json::Value::signed_integer(*t) : json::Value::null();
}

json::Value text_or_null(const std::optional<std::string>& t) {
  return t ? json::Value::string(*t) : json::Value::null();
}

int64_t hour_of(int64_t t) {
  const int64_t q = t / kHour;
  return (t % kHour < 0 ? q - 1 : q) * kHour;
}

}  // namespace

DispatchRefusalsLock::DispatchRefusalsLock(const std::filesystem::path& data_folder) : held_(refusals_mutex()) {
  platform::OpenOptions options;
  options.access = platform::Access::read_write;
  options.create = true;
  options.mode = 0666;
  auto opened = platform::open_file((data_folder / "dispatch-refusals.lock").string(), options);
  if (!opened.ok()) return;
  (void)platform::change_descriptor_mode(opened->get(), 0600);
  if (platform::lock_exclusive(opened->get()) != platform::LockOutcome::taken) return;
  file_ = std::move(*opened);
}

DispatchRefusals parse_dispatch_refusals(std::string_view text) {
  auto value = json::read_strict(text);
  if (!value.ok() || !value->is_object() || json::has_repeated_key(*value)) return {};
  DispatchRefusals record;
  for (const json::Member& m : value->members()) {
    const json::Value& v = m.value;
    bool ok = true;
    if (m.key == "refused") {
      ok = v.is_array();
      for (size_t i = 0; ok && i < v.items().size(); ++i) {
        int64_t t = 0;
        ok = v.items()[i].get_i64(t);
        record.refused.push_back(t);
      }
    } else if (m.key == "waiting") {
      ok = v.get_u64(record.waiting);
    } else if (m.key == "freed_at") {
      ok = read_time(v, record.freed_at);
    } else if (m.key == "waiting_since") {
      ok = read_time(v, record.waiting_since);
    } else if (m.key == "newest_request") {
      ok = read_text(v, record.newest_request);
    } else if (m.key == "newest_group") {
      ok = read_text(v, record.newest_group);
    }
    if (!ok) return {};
  }
  return record;
}

std::string dispatch_refusals_json(const DispatchRefusals& record) {
  json::Value refused = json::Value::array();
  for (int64_t t : record.refused) refused.items().push_back(json::Value::signed_integer(t));
  json::Value::Members members;
  members.push_back({"refused", std::move(refused)});
  members.push_back({"newest_request", text_or_null(record.newest_request)});
  members.push_back({"freed_at", time_or_null(record.freed_at)});
  members.push_back({"waiting", json::Value::unsigned_integer(record.waiting)});
  members.push_back({"waiting_since", time_or_null(record.waiting_since)});
  if (record.newest_group) members.push_back({"newest_group", json::Value::string(*record.newest_group)});
  return json::write_value(json::Value::object(std::move(members)));
}

DispatchRefusals load_dispatch_refusals(const std::filesystem::path& data_folder) {
  auto text = read_private_file(record_path(data_folder).string(), kMaxFile);
  if (!text.ok()) return {};
  return parse_dispatch_refusals(*text);
}

void save_dispatch_refusals(const std::filesystem::path& data_folder, const DispatchRefusals& record) {
  (void)write_private_file(record_path(data_folder).string(), dispatch_refusals_json(record));
}

void add_dispatch_refusal(DispatchRefusals& record, int64_t now, std::optional<std::string_view> request,
                          std::optional<std::string_view> group) {
  // A day old or more, held to the 64-bit range: a file may date a refusal anywhere.
  std::erase_if(record.refused, [now](int64_t t) { return saturating_sub(now, t) >= kDay; });
  record.refused.push_back(now);
  if (record.refused.size() > kMaxRefusals) {
    record.refused.erase(record.refused.begin(), record.refused.end() - kMaxRefusals);
  }
  record.newest_request = request && valid_request(*request) ? std::optional<std::string>(*request) : std::nullopt;
  record.newest_group = group && valid_group(*group) ? std::optional<std::string>(*group) : std::nullopt;
  record.freed_at.reset();
  if (record.waiting < UINT64_MAX) ++record.waiting;
  if (!record.waiting_since) record.waiting_since = now;
}

void record_dispatch_refused(const std::filesystem::path& data_folder, std::string_view request,
                             std::optional<std::string_view> group, int64_t now) {
  DispatchRefusalsLock lock(data_folder);
  DispatchRefusals record = load_dispatch_refusals(data_folder);
  add_dispatch_refusal(record, now, request, group);
  save_dispatch_refusals(data_folder, record);
  log_event("dispatch_refused", {{"reason", "at_capacity"}});
}

void free_dispatch_refusals(const std::filesystem::path& data_folder, int64_t now) {
  if (!file_exists(data_folder)) return;
  DispatchRefusalsLock lock(data_folder);
  DispatchRefusals record = load_dispatch_refusals(data_folder);
  if (!record.waiting_since && record.waiting == 0) return;
  record.waiting = 0;
  record.waiting_since.reset();
  if (!record.freed_at) record.freed_at = now;
  save_dispatch_refusals(data_folder, record);
}

std::optional<json::Value> refusals_last_hour(const DispatchRefusals& record, int64_t now) {
  size_t count = 0;
  int64_t last_at = 0;
  std::map<int64_t, uint64_t> per_hour;
  for (int64_t t : record.refused) {
    // The file may hold any time: an age past the type's end counts as the largest one.
    const int64_t age = saturating_sub(now, t);
    if (age >= 0 && age < kHour) {
      ++count;
      last_at = t;
    }
    if (age < kDay) ++per_hour[hour_of(t)];
  }
  if (count == 0) return std::nullopt;
  json::Value hours = json::Value::array();
  for (const auto& [hour, n] : per_hour) {
    hours.items().push_back(json::Value::object(
        {{"count", json::Value::unsigned_integer(n)}, {"hour", json::Value::signed_integer(hour)}}));
  }
  return json::Value::object({
      {"count", json::Value::unsigned_integer(count)},
      {"freed", json::Value::boolean(record.freed_at && *record.freed_at >= last_at)},
      {"freed_at", time_or_null(record.freed_at)},
      {"last_at", json::Value::signed_integer(last_at)},
      {"newest_group", text_or_null(record.newest_group)},
      {"newest_request", text_or_null(record.newest_request)},
      {"per_hour", std::move(hours)},
  });
}

std::optional<json::Value> refusals_last_hour(const std::filesystem::path& data_folder, int64_t now) {
  if (!file_exists(data_folder)) return std::nullopt;
  return refusals_last_hour(load_dispatch_refusals(data_folder), now);
}

std::optional<json::Value> refusal_status_view(const DispatchRefusals& record) {
  if (record.waiting == 0) return std::nullopt;
  const std::optional<int64_t> last_at =
      record.refused.empty() ? record.waiting_since : std::optional<int64_t>(record.refused.back());
  const bool freed = record.freed_at && last_at && *record.freed_at >= *last_at;
  return json::Value::object({
      {"count", json::Value::unsigned_integer(record.waiting)},
      {"freed", json::Value::boolean(freed)},
      {"freed_at", time_or_null(record.freed_at)},
      {"last_at", time_or_null(last_at)},
      {"newest_group", text_or_null(record.newest_group)},
      {"newest_request", text_or_null(record.newest_request)},
      {"since", time_or_null(record.waiting_since)},
  });
}

std::optional<json::Value> refusal_status_view(const std::filesystem::path& data_folder) {
  if (!file_exists(data_folder)) return std::nullopt;
  return refusal_status_view(load_dispatch_refusals(data_folder));
}

}  // namespace lanternwick
