#include "core/sessions/duty_journal.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json/json_members.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/sessions/line_journal.h"
#include "core/sessions/restart_waves.h"
#include "core/sessions/session_journals.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kSettingsLimit = 4096;
constexpr size_t kJournalRecords = 500;
constexpr std::string_view kKeys[] = {"on", "stuck_minutes", "waiting_minutes", "idle_minutes", "max_age_hours"};

bool within_ranges(const DutySettings& s) {
  auto minutes = [](uint32_t m) { return m >= 10 && m <= 1440; };
  return minutes(s.stuck_minutes) && minutes(s.waiting_minutes) && minutes(s.idle_minutes) && s.max_age_hours >= 1 &&
         s.max_age_hours <= 72;
}

// Sets the field at `index` (the order of `kKeys`) from `v`; false for a value of the wrong kind.
bool set_field(size_t index, const json::Value& v, DutySettings& s) {
  if (index == 0) {
    if (!v.is_bool()) return false;
    s.on = v.as_bool();
    return true;
  }
  uint64_t n = 0;
  if (!v.is_integer() || !v.get_u64(n) || n > std::numeric_limits<uint32_t>::max()) return false;
  uint32_t* fields[] = {nullptr, &s.stuck_minutes, &s.waiting_minutes, &s.idle_minutes, &s.max_age_hours};
  *fields[index] = static_cast<uint32_t>(n);
  return true;
}

std::optional<DutySettings> parse_settings(const json::Value& value) {
  DutySettings s;
  if (value.is_array()) {
    const json::Value::Items& items = value.items();
    if (items.size() > std::size(kKeys)) return std::nullopt;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!set_field(i, items[i], s)) return std::nullopt;
    }
    return s;
  }
  if (!value.is_object() || json::has_repeated_key(value)) return std::nullopt;
  for (const json::Member& m : value.members()) {
    const auto* key = std::find(std::begin(kKeys), std::end(kKeys), m.key);
    if (key == std::end(kKeys) || !set_field(static_cast<size_t>(key - std::begin(kKeys)), m.value, s)) {
      return std::nullopt;
    }
  }
  return s;
}

// A journal line the readers take; one that is not UTF-8 stays too, as it was, for the person
// to look at (the readers see it with the bad bytes replaced).
bool journal_line_kept(std::string_view line) { return !is_valid_utf8(line) || json::read_strict(line).ok(); }

// A record the readers take is written again from its parsed form, compact with its keys in byte
// order like every new one; a line that is not UTF-8 stays as it was.
std::string journal_line_rewritten(std::string_view line) {
  if (!is_valid_utf8(line)) return std::string(line);
  auto value = json::read_strict(line);
  return value.ok() ? json::write_value(sorted_record(std::move(*value))) : std::string(line);
}

Error unreadable() { return Error{duty_message::kUnreadable, "unreadable"}; }

}  // namespace

Result<DutySettings> load_duty_settings(const std::filesystem::path& data_folder) {
  const std::string path = (data_folder / kDutySettingsFile).string();
  auto present = platform::link_status(path);
  if (!present.ok()) {
    if (present.error().not_found()) return DutySettings{};
    return unreadable();
  }
  auto text = read_private_file(path, kSettingsLimit);
  if (!text.ok()) return unreadable();
  auto value = json::read_strict(*text);
  if (!value.ok()) return unreadable();
  std::optional<DutySettings> settings = parse_settings(*value);
  if (!settings || !within_ranges(*settings)) return unreadable();
  return *settings;
}

json::Value duty_settings_json(const DutySettings& s) {
  return json::Value::object({
      {"on", json::Value::boolean(s.on)},
      {"stuck_minutes", json::Value::unsigned_integer(s.stuck_minutes)},
      {"waiting_minutes", json::Value::unsigned_integer(s.waiting_minutes)},
      {"idle_minutes", json::Value::unsigned_integer(s.idle_minutes)},
      {"max_age_hours", json::Value::unsigned_integer(s.max_age_hours)},
  });
}

Status save_duty_settings(const std::filesystem::path& data_folder, const DutySettings& settings) {
  if (!within_ranges(settings)) return Error{duty_message::kOutOfRange, "out_of_range"};
  if (!write_private_file((data_folder / kDutySettingsFile).string(), json::write_value(duty_settings_json(settings)))
           .ok()) {
    return Error{duty_message::kNotSaved, "not_saved"};
  }
  return {};
}

json::Value sorted_record(json::Value value) {
  if (value.is_array()) {
    for (json::Value& item : value.items()) item = sorted_record(std::move(item));
  } else if (value.is_object()) {
    json::Value::Members& members = value.members();
    for (json::Member& m : members) m.value = sorted_record(std::move(m.value));
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  }
  return value;
}

void duty_log_locked(const std::filesystem::path& data_folder, const json::Value& record) {
  LineJournal journal{data_folder / kDutyLogFile, data_folder / "duty.lock", kJournalRecords, kDutyLogLimit,
                      &journal_line_kept};
  journal.rewrites_line = &journal_line_rewritten;
  append_journal_line(journal, json::write_value(sorted_record(record)));
}

std::vector<json::Value> action_records_json(const std::vector<json::Value>& records, int64_t now) {
  static const json::Value kNull;
  auto key = [](const json::Value& record, std::string_view name) -> const json::Value& {
    const json::Value* value = record.find(name);
    return value != nullptr ? *value : kNull;
  };
  std::vector<json::Value> open;
  for (const json::Value& record : records) {
    if (!record.is_object()) continue;
    const std::string* action = json::text_of(record, "action");
    if (action == nullptr || (*action != "dispatch_stop" && *action != "limit_resume")) continue;
    const std::string* phase = json::text_of(record, "phase");
    if (phase != nullptr && *phase == "intent") {
      std::erase_if(open, [&](const json::Value& intent) { return key(intent, "session") == key(record, "session"); });
      open.push_back(record);
    } else if (record.find("outcome") != nullptr) {
      std::erase_if(open, [&](const json::Value& intent) { return record_matches_session(record, intent); });
    }
  }
  std::erase_if(open, [&](const json::Value& intent) {
    const std::optional<int64_t> at = json::integer_of(intent, "at");
    return !at || *at < now - 3599;
  });
  return open;
}

std::set<std::string> restart_wave_sessions(const std::filesystem::path& data_folder, int64_t now) {
  std::set<std::string> sessions;
  for (const RestartWave& wave : restart_records(data_folder, now)) {
    if (wave.done_at) continue;
    for (const WaveEntry& entry : wave.sessions) {
      if (entry.state == "pending" || entry.state == "ending" || entry.state == "resuming") {
        sessions.insert(entry.session);
      }
    }
    break;
  }
  return sessions;
}

}  // namespace lanternwick
