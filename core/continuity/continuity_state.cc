#include "core/continuity/continuity_state.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "core/records/record_reader.h"
#include "core/records/record_writer.h"

namespace lanternwick::continuity {
namespace {

using records::RecordField;
using records::RecordShape;
using records::UnknownKeys;

constexpr std::array<std::string_view, 5> kRungWords = {"same_group", "lend", "move", "engine", "wait"};

constexpr RecordShape shape(std::string_view name, std::span<const RecordField> fields) {
  return RecordShape{.name = name, .fields = fields, .unknown = UnknownKeys::skip};
}

constexpr RecordField kStateFields[] = {{"loans", false},      {"waits", false},         {"last", false},
                                        {"last_pass", false},  {"last_scout", false},    {"owner_task", false},
                                        {"quiet_counted", false}, {"holds", false},      {"today", false}};
constexpr RecordShape kStateShape = shape("State", kStateFields);

constexpr RecordField kLoanFields[] = {{"account", true}, {"from", true}, {"to", true},
                                       {"at", true},      {"by", true},   {"needed_at", false}};
constexpr RecordShape kLoanShape = shape("Loan", kLoanFields);

constexpr RecordField kWaitFields[] = {{"pool", true},     {"since", true},        {"earliest_reset", false},
                                       {"sessions", true}, {"session_ids", false}, {"overdue_at", false}};
constexpr RecordShape kWaitShape = shape("PoolWait", kWaitFields);

constexpr RecordField kTaskFields[] = {{"id", true}, {"opened_at", true}, {"pools", true}, {"default", true}};
constexpr RecordShape kTaskShape = shape("OwnerTask", kTaskFields);

constexpr RecordField kHoldFields[] = {{"pool", true},    {"rung", true},    {"code", true},   {"since", true},
                                       {"account", false}, {"machine", false}, {"engine", false}, {"prerequisite", true}};
constexpr RecordShape kHoldShape = shape("OpenHold", kHoldFields);

constexpr RecordField kDayFields[] = {
    {"day", true},           {"steps", false},         {"lends", false},
    {"lends_refused", false}, {"returns", false},      {"waits_opened", false},
    {"waits_resumed", false}, {"waits_resumed_in_bound", false}, {"waits_overdue", false},
    {"waits_gone", false},   {"waits_resumed_reset_unknown", false}, {"quiet_with_room", false},
    {"owner_tasks", false},  {"holds", false},         {"scouts", false}};
constexpr RecordShape kDayShape = shape("Day", kDayFields);

// The day's counters after "day" and "steps", in the file's order.
constexpr uint32_t Day::*kDayCounters[] = {
    &Day::lends,         &Day::lends_refused,  &Day::returns,    &Day::waits_opened,
    &Day::waits_resumed, &Day::waits_resumed_in_bound, &Day::waits_overdue, &Day::waits_gone,
    &Day::waits_resumed_reset_unknown, &Day::quiet_with_room, &Day::owner_tasks, &Day::holds,
    &Day::scouts};
static_assert(std::size(kDayCounters) + 2 == std::size(kDayFields));

Result<Rung> read_rung(const json::Value& v) {
  if (!v.is_string()) return records::type_error(v, "a rung");
  auto rung = rung_from_word(v.as_string());
  if (!rung) return records::unknown_variant(v.as_string(), kRungWords);
  return *rung;
}

Result<uint32_t> read_count(const json::Value& v) {
  uint32_t n = 0;
  LW_RETURN_IF_ERROR(records::read_u32(v, n));
  return n;
}

Result<Loan> read_loan(const json::Value& value) {
  Loan l;
  LW_RETURN_IF_ERROR(records::read_record(value, kLoanShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, l.account);
      case 1: return records::read_text(v, l.from);
      case 2: return records::read_text(v, l.to);
      case 3: return records::read_i64(v, l.at);
      case 4: return records::read_text(v, l.by);
      default: return records::read_i64(v, l.needed_at);
    }
  }));
  return l;
}

Result<PoolWait> read_wait(const json::Value& value) {
  PoolWait w;
  LW_RETURN_IF_ERROR(records::read_record(value, kWaitShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, w.pool);
      case 1: return records::read_i64(v, w.since);
      case 2: return records::read_optional_i64(v, w.earliest_reset);
      case 3:
        if (!v.is_integer() || !v.get_u64(w.sessions)) return records::type_error(v, "u64");
        return {};
      case 4: return records::read_text_list(v, w.session_ids);
      default: return records::read_optional_i64(v, w.overdue_at);
    }
  }));
  return w;
}

// The first key given twice in one object anywhere inside `value`.
const std::string* repeated_key_inside(const json::Value& value) {
  if (value.is_array()) {
    for (const json::Value& item : value.items()) {
      if (const std::string* key = repeated_key_inside(item)) return key;
    }
  } else if (value.is_object()) {
    std::unordered_set<std::string_view> keys;
    for (const json::Member& member : value.members()) {
      if (!keys.insert(member.key).second) return &member.key;
    }
    for (const json::Member& member : value.members()) {
      if (const std::string* key = repeated_key_inside(member.value)) return key;
    }
  }
  return nullptr;
}

Result<OwnerTask> read_task(const json::Value& value) {
  OwnerTask t;
  LW_RETURN_IF_ERROR(records::read_record(value, kTaskShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, t.id);
      case 1: return records::read_i64(v, t.opened_at);
      case 2:
        if (!v.is_array()) return records::type_error(v, "a sequence");
        if (const std::string* key = repeated_key_inside(v)) return records::duplicate_field(*key);
        t.pools = v.items();
        return {};
      default: return records::read_text(v, t.default_plan);
    }
  }));
  return t;
}

Result<OpenHold> read_hold(const json::Value& value) {
  OpenHold h;
  LW_RETURN_IF_ERROR(records::read_record(value, kHoldShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, h.pool);
      case 1: return records::assign(read_rung(v), h.rung);
      case 2: return records::read_text(v, h.code);
      case 3: return records::read_i64(v, h.since);
      case 4: return records::read_optional_text(v, h.account);
      case 5: return records::read_optional_text(v, h.machine);
      case 6: return records::read_optional_text(v, h.engine);
      default: return records::read_text(v, h.prerequisite);
    }
  }));
  return h;
}

Result<Day> read_day(const json::Value& value) {
  Day d;
  LW_RETURN_IF_ERROR(records::read_record(value, kDayShape, [&](size_t field, const json::Value& v) -> Status {
    if (field == 0) return records::read_text(v, d.day);
    if (field == 1) return records::read_map(v, d.steps, read_count);
    return records::read_u32(v, d.*kDayCounters[field - 2]);
  }));
  return d;
}

Result<std::pair<std::string, int64_t>> read_quiet(const json::Value& v) {
  if (!v.is_array() || v.items().size() != 2) return records::type_error(v, "a pair of session and time");
  std::pair<std::string, int64_t> entry;
  LW_RETURN_IF_ERROR(records::read_text(v.items()[0], entry.first));
  LW_RETURN_IF_ERROR(records::read_i64(v.items()[1], entry.second));
  return entry;
}

void write_hold(json::Writer& w, const OpenHold& h) {
  w.begin_object();
  w.key("pool").string(h.pool);
  w.key("rung").string(rung_word(h.rung));
  w.key("code").string(h.code);
  w.key("since").integer(h.since);
  records::write_text_if_present(w, "account", h.account);
  records::write_text_if_present(w, "machine", h.machine);
  records::write_text_if_present(w, "engine", h.engine);
  w.key("prerequisite").string(h.prerequisite);
  w.end_object();
}

bool day_is_blank(const Day& d) {
  if (!d.steps.empty()) return false;
  return std::all_of(std::begin(kDayCounters), std::end(kDayCounters),
                     [&](uint32_t Day::*counter) { return d.*counter == 0; });
}

}  // namespace

const char* rung_word(Rung rung) { return kRungWords[static_cast<size_t>(rung)].data(); }

std::optional<Rung> rung_from_word(std::string_view word) {
  for (size_t i = 0; i < kRungWords.size(); ++i) {
    if (kRungWords[i] == word) return static_cast<Rung>(i);
  }
  return std::nullopt;
}

json::Value rung_to_json(Rung rung) { return json::Value::string(rung_word(rung)); }

void json_map_insert_rung(json::Value& object, Rung rung) { json::put_member(object, "rung", rung_to_json(rung)); }

std::string write_continuity_state(const State& s) {
  json::Writer w;
  w.begin_object();
  w.key("loans").begin_array();
  for (const Loan& l : s.loans) {
    w.begin_object();
    w.key("account").string(l.account);
    w.key("from").string(l.from);
    w.key("to").string(l.to);
    w.key("at").integer(l.at);
    w.key("by").string(l.by);
    w.key("needed_at").integer(l.needed_at);
    w.end_object();
  }
  w.end_array();
  w.key("waits").begin_array();
  for (const PoolWait& pw : s.waits) {
    w.begin_object();
    w.key("pool").string(pw.pool);
    w.key("since").integer(pw.since);
    w.key("earliest_reset");
    records::write_i64_or_null(w, pw.earliest_reset);
    w.key("sessions").unsigned_integer(pw.sessions);
    records::write_text_list_entry(w, "session_ids", pw.session_ids);
    records::write_i64_if_present(w, "overdue_at", pw.overdue_at);
    w.end_object();
  }
  w.end_array();
  w.key("last").begin_object();
  for (const auto& entry : s.last) w.key(entry.first).string(rung_word(entry.second));
  w.end_object();
  w.key("last_pass").integer(s.last_pass);
  w.key("last_scout").integer(s.last_scout);
  w.key("owner_task");
  if (s.owner_task) {
    w.begin_object();
    w.key("id").string(s.owner_task->id);
    w.key("opened_at").integer(s.owner_task->opened_at);
    w.key("pools").begin_array();
    for (const json::Value& pool : s.owner_task->pools) w.value(pool);
    w.end_array();
    w.key("default").string(s.owner_task->default_plan);
    w.end_object();
  } else {
    w.null();
  }
  w.key("quiet_counted").begin_array();
  for (const auto& entry : s.quiet_counted) w.begin_array().string(entry.first).integer(entry.second).end_array();
  w.end_array();
  w.key("holds").begin_array();
  for (const OpenHold& h : s.holds) write_hold(w, h);
  w.end_array();
  w.key("today").begin_object();
  w.key("day").string(s.today.day);
  w.key("steps").begin_object();
  for (const auto& entry : s.today.steps) w.key(entry.first).unsigned_integer(entry.second);
  w.end_object();
  for (size_t i = 0; i < std::size(kDayCounters); ++i) {
    w.key(kDayFields[i + 2].key).unsigned_integer(s.today.*kDayCounters[i]);
  }
  w.end_object();
  w.end_object();
  return std::move(w).take();
}

Result<State> parse_continuity_state(std::string_view text) {
  LW_ASSIGN_OR_RETURN(json::Value top, json::read_strict(text));
  if (!top.is_object()) return records::type_error(top, "a map");
  State s;
  LW_RETURN_IF_ERROR(records::read_record(top, kStateShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_list(v, s.loans, read_loan);
      case 1: return records::read_list(v, s.waits, read_wait);
      case 2: return records::read_map(v, s.last, read_rung);
      case 3: return records::read_i64(v, s.last_pass);
      case 4: return records::read_i64(v, s.last_scout);
      case 5: return records::read_optional(v, s.owner_task, read_task);
      case 6: return records::read_list(v, s.quiet_counted, read_quiet);
      case 7: return records::read_list(v, s.holds, read_hold);
      default: return records::assign(read_day(v), s.today);
    }
  }));
  return s;
}

LoadedState load_continuity_file(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kContinuityFile;
  LoadedState loaded;
  auto text = read_private_file(path.string(), kContinuityReadLimit);
  if (text.ok()) {
    auto state = parse_continuity_state(*text);
    if (state.ok()) {
      loaded.state = std::move(state).value();
      return loaded;
    }
  }
  std::error_code ec;
  loaded.unreadable = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
  return loaded;
}

State load_continuity_state(const std::filesystem::path& data_dir) { return load_continuity_file(data_dir).state; }

Result<std::filesystem::path> set_aside_unreadable_continuity(const std::filesystem::path& data_dir, int64_t now) {
  const std::filesystem::path from = data_dir / kContinuityFile;
  std::filesystem::path to = data_dir / (std::string(kContinuityFile) + ".unreadable-" + std::to_string(now));
  LW_RETURN_IF_ERROR(rename_private_file(from.string(), to.string()));
  return to;
}

Status save_continuity_state(const std::filesystem::path& data_dir, const State& state) {
  return write_private_file((data_dir / kContinuityFile).string(), write_continuity_state(state));
}

State normalized_continuity_state(const State& state) {
  State copy = state;
  copy.last_pass = 0;
  copy.last_scout = 0;
  copy.today.scouts = 0;
  if (day_is_blank(copy.today)) copy.today = Day{};
  return copy;
}

bool continuity_states_equal(const State& a, const State& b) { return a == b; }

json::Value open_holds_to_json(const std::vector<OpenHold>& holds) {
  json::Value list = json::Value::array();
  for (const OpenHold& h : holds) {
    // Members in ascending byte order of their keys.
    json::Value::Members m;
    if (h.account) m.push_back({"account", json::Value::string(*h.account)});
    m.push_back({"code", json::Value::string(h.code)});
    if (h.engine) m.push_back({"engine", json::Value::string(*h.engine)});
    if (h.machine) m.push_back({"machine", json::Value::string(*h.machine)});
    m.push_back({"pool", json::Value::string(h.pool)});
    m.push_back({"prerequisite", json::Value::string(h.prerequisite)});
    json::Value hold = json::Value::object(std::move(m));
    json_map_insert_rung(hold, h.rung);
    json::put_member(hold, "since", json::Value::signed_integer(h.since));
    list.items().push_back(std::move(hold));
  }
  return list;
}

}  // namespace lanternwick::continuity
