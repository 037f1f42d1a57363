#include "runtime/handlers/watchdog_check.h"

#include <algorithm>
#include <utility>

#include "async/blocking.h"
#include "base/json/json_members.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/sessions/duty_journal.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/session_journals.h"
#include "core/sessions/session_markers.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "runtime/control/owner_version.h"
#include "runtime/sessions/launch_session_file.h"

namespace lanternwick {
namespace {

constexpr uint64_t kSettingLimit = 64;
constexpr uint64_t kRecordLimit = 262'144;
constexpr uint64_t kSessionWatchLimit = 4'194'304;
constexpr char kSessionWatchFile[] = "session-watch.json";
// An owner process younger than this that does not answer yet is still starting.
constexpr int64_t kStartingFor = 120;
// A second "not answering" within this many seconds of the previous check fails.
constexpr int64_t kRepeatWithin = 900;

json::Value text(std::string_view s) { return json::Value::string(std::string(s)); }

std::optional<int64_t> integer_of(const json::Value* value) {
  int64_t out = 0;
  if (value == nullptr || !value->get_i64(out)) return std::nullopt;
  return out;
}

const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

// The first finding of `previous` with this code, when its "findings" is an array.
const json::Value* previous_finding(const std::optional<json::Value>& previous, std::string_view code) {
  if (!previous) return nullptr;
  const json::Value* findings = member(*previous, "findings");
  if (findings == nullptr || !findings->is_array()) return nullptr;
  for (const json::Value& f : findings->items()) {
    const json::Value* c = member(f, "code");
    if (c != nullptr && c->is_string() && c->as_string() == code) return &f;
  }
  return nullptr;
}

// The record is written with the keys of every object in ascending byte order, nested ones too.
json::Value sorted_deep(json::Value value) {
  if (value.is_array()) {
    for (json::Value& item : value.items()) item = sorted_deep(std::move(item));
  } else if (value.is_object()) {
    json::Value::Members& members = value.members();
    for (json::Member& m : members) m.value = sorted_deep(std::move(m.value));
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  }
  return value;
}

bool signal_zero_accepted(uint32_t pid) {
  return pid > 0 && pid <= INT32_MAX &&
         platform::probe_process(static_cast<int32_t>(pid)) == platform::ProbeOutcome::exists;
}

// Read once per process: the boot time does not change while it runs.
std::optional<int64_t> boot_time_once() {
  static const std::optional<int64_t> booted = platform::system_boot_time();
  return booted;
}

}  // namespace

json::Value read_session_watch(const std::filesystem::path& data_dir) {
  auto fd = open_private_read((data_dir / kSessionWatchFile).string());
  if (!fd.ok()) return json::Value();
  auto bytes = read_private_fd(std::move(*fd), kSessionWatchLimit);
  if (!bytes.ok()) return json::Value();
  auto tree = json::read_strict(*bytes);
  return tree.ok() ? std::move(*tree) : json::Value();
}

namespace {

struct Rule {
  const char* kind;
  const char* code;
  int64_t minimum_age;
  const char* id_key;
};
constexpr Rule kSessionWatchRules[] = {
    {"gone", "board_run_gone", 1800, "launch_id"},
    {"duplicate", "duplicate_session", 900, "session_id"},
};

}  // namespace

bool watchdog_is_off(const std::filesystem::path& data_dir) {
  Result<std::string> bytes = read_private_file((data_dir / kWatchdogSettingFile).string(), kSettingLimit);
  return bytes.ok() && trim_unicode_white_space(utf8_lossy(*bytes)) == "off";
}

std::optional<json::Value> read_watchdog_settings(const std::filesystem::path& data_dir) {
  Result<std::string> bytes = read_private_file((data_dir / kWatchdogRecordFile).string(), kRecordLimit);
  if (!bytes.ok()) return std::nullopt;
  auto tree = json::read_strict(*bytes);
  if (!tree.ok() || !tree->is_object() || tree->members().empty()) return std::nullopt;
  std::optional<int64_t> version = integer_of(tree->find("version"));
  if (version != 1) return std::nullopt;
  return std::move(*tree);
}

json::Value owner_health_check(std::string_view code, json::Value::Items ids, int64_t first_seen) {
  const bool fails = code == "owner_down" || code == "owner_not_answering";
  const uint64_t count = std::max<uint64_t>(ids.size(), 1);
  return json::Value::object({{"code", text(code)},
                              {"count", json::Value::unsigned_integer(count)},
                              {"first_seen", json::Value::signed_integer(first_seen)},
                              {"ids", json::Value::array(std::move(ids))},
                              {"severity", text(fails ? "fail" : "warn")}});
}

std::string owner_word(const OwnerProbe& probe, const OwnerFacts& facts, int64_t now) {
  using Kind = OwnerProbe::Kind;
  switch (probe.kind) {
    case Kind::answers:
      return "answers";
    case Kind::descriptor_unusable:
    case Kind::no_answer:
      return "not_answering";
    case Kind::no_descriptor:
    case Kind::process_gone:
    case Kind::refused:
      break;
  }
  if (!facts.run || facts.run->clean) return "stopped";
  if (facts.booted_at && facts.run->started_at < *facts.booted_at) return "down";
  if (facts.run->pid == 0 || !facts.process_exists(facts.run->pid)) return "down";
  // Compared without subtracting the record's time, which may be any 64-bit number.
  return facts.run->started_at > now - kStartingFor ? "starting" : "not_answering";
}

bool launch_still_running(const std::filesystem::path& data_dir, std::string_view launch_id, const Clock& clock) {
  if (launch_id.empty() || launch_id.size() > 64 ||
      !std::all_of(launch_id.begin(), launch_id.end(),
                   [](char c) { return is_ascii_alnum(c) || c == '-'; })) {
    return false;
  }
  const std::optional<json::Value> record = read_launch_record(data_dir, launch_id);
  if (!record || !record->is_object()) return false;
  const json::Value* ended = record->find("ended");
  if (ended != nullptr && !ended->is_null()) return false;
  const std::optional<std::filesystem::path> home = read_launch_session_json(data_dir, *record);
  if (!home) return false;
  auto pid = read_session_pid(*home, clock);
  return !pid.ok() || pid->has_value();
}

std::vector<json::Value> unfinished_stop_acts(const std::filesystem::path& data_dir, int64_t now, const Clock& clock) {
  std::vector<json::Value> collected;
  for (json::Value& record : action_records_json(read_duty_log(data_dir), now)) {
    const std::optional<int64_t> at = integer_of(member(record, "at"));
    if (!at || now - *at < 600) continue;
    const std::string* action = json::text_of(record, "action");
    if (action == nullptr || *action != "dispatch_stop") continue;
    static const json::Value kNull;
    const json::Value* launch = member(record, "launch_id");
    const json::Value& launch_id = launch != nullptr ? *launch : kNull;
    std::erase_if(collected, [&](const json::Value& kept) {
      const json::Value* other = member(kept, "launch_id");
      return (other != nullptr ? *other : kNull) == launch_id;
    });
    const std::string* phase = json::text_of(record, "phase");
    if (phase != nullptr && *phase == "intent") collected.push_back(std::move(record));
  }
  std::erase_if(collected, [&](const json::Value& act) {
    const std::optional<int64_t> at = integer_of(member(act, "at"));
    const std::string* launch_id = json::text_of(act, "launch_id");
    return !at || now - *at < 600 || now - *at > 86'399 || launch_id == nullptr ||
           !launch_still_running(data_dir, *launch_id, clock);
  });
  return collected;
}

std::vector<json::Value> watchdog_findings(std::string_view word, const std::vector<json::Value>& unfinished_acts,
                                           const json::Value& session_watch,
                                           const std::optional<json::Value>& previous, int64_t now) {
  std::vector<json::Value> findings;
  const char* owner_code = word == "not_answering" ? "owner_not_answering"
                           : word == "stopped"     ? "owner_stopped"
                           : word == "down"        ? "owner_down"
                                                   : nullptr;
  if (owner_code != nullptr) {
    const json::Value* before = previous_finding(previous, owner_code);
    int64_t first_seen = now;
    if (std::optional<int64_t> seen = before ? integer_of(member(*before, "first_seen")) : std::nullopt) {
      first_seen = std::min(*seen, now);
    }
    json::Value finding = owner_health_check(owner_code, {}, first_seen);
    if (std::string_view(owner_code) == "owner_not_answering") {
      std::optional<int64_t> checked = previous ? integer_of(member(*previous, "checked_at")) : std::nullopt;
      const bool repeated = before != nullptr && checked && *checked <= now && *checked >= now - kRepeatWithin;
      if (!repeated) finding.members().back().value = text("warn");
    }
    findings.push_back(std::move(finding));
  }

  if (!unfinished_acts.empty()) {
    json::Value::Items ids;
    std::optional<int64_t> earliest;
    for (const json::Value& act : unfinished_acts) {
      const json::Value* session = member(act, "session");
      const json::Value* launch = member(act, "launch_id");
      ids.push_back(session != nullptr && session->is_string() ? *session : launch ? *launch : json::Value());
      if (std::optional<int64_t> at = integer_of(member(act, "at"))) earliest = std::min(earliest.value_or(*at), *at);
    }
    findings.push_back(owner_health_check("act_unfinished", std::move(ids), earliest.value_or(now)));
  }

  if (word == "answers" && session_watch.is_object() && !session_watch.members().empty()) {
    const std::optional<int64_t> state_at = integer_of(session_watch.find("at"));
    const json::Value* elements = session_watch.find("findings");
    for (const Rule& rule : kSessionWatchRules) {
      if (elements == nullptr || !elements->is_array()) break;
      json::Value::Items ids;
      std::optional<int64_t> earliest;
      bool matched = false;
      for (const json::Value& e : elements->items()) {
        const json::Value* kind = member(e, "kind");
        if (kind == nullptr || !kind->is_string() || kind->as_string() != rule.kind) continue;
        if (std::string_view(rule.kind) == "gone") {
          const json::Value* dispatch = member(e, "dispatch");
          if (dispatch == nullptr || !dispatch->is_bool() || !dispatch->as_bool()) continue;
        }
        const std::optional<int64_t> seen = integer_of(member(e, "first_seen"));
        const std::optional<int64_t> since = seen ? seen : state_at;
        if (!since || *since > now - rule.minimum_age) continue;
        matched = true;
        if (seen) earliest = std::min(earliest.value_or(*seen), *seen);
        const json::Value* id = member(e, rule.id_key);
        ids.push_back(id ? *id : json::Value());
      }
      if (matched) findings.push_back(owner_health_check(rule.code, std::move(ids), earliest.value_or(state_at.value_or(now))));
    }
  }
  return findings;
}

Task<json::Value> run_watchdog_check(std::filesystem::path data_dir, int64_t now, const Clock& clock,
                                     WatchdogInputs inputs) {
  auto skipped = [](const char* reason) {
    return json::Value::object({{"checked", json::Value::boolean(false)}, {"reason", text(reason)}});
  };
  OwnerFacts facts;
  facts.process_exists = inputs.process_exists ? inputs.process_exists : signal_zero_accepted;
  facts.booted_at = inputs.booted_at ? inputs.booted_at : boot_time_once();
  bool off = false, no_record = false;
  run_blocking([&] {
    off = watchdog_is_off(data_dir);
    if (off) return;
    facts.run = read_owner_run(data_dir);
    no_record = !facts.run && !platform::link_status((data_dir / "control.json").string()).ok();
  });
  if (off) co_return skipped("off");
  if (no_record) co_return skipped("no_owner_record");

  std::string folder = data_dir.string();
  const std::chrono::milliseconds deadline = inputs.probe_deadline;
  const OwnerProbe probe = co_await probe_owner(std::move(folder), deadline);
  const std::string word = owner_word(probe, facts, now);

  json::Value record;
  bool written = false;
  run_blocking([&] {
    const std::vector<json::Value> unfinished_acts = unfinished_stop_acts(data_dir, now, clock);
    const json::Value session_watch = read_session_watch(data_dir);
    const std::optional<json::Value> previous = read_watchdog_settings(data_dir);
    std::vector<json::Value> findings = watchdog_findings(word, unfinished_acts, session_watch, previous, now);
    record = sorted_deep(json::Value::object(
        {{"version", json::Value::unsigned_integer(1)},
         {"checked_at", json::Value::signed_integer(now)},
         {"checked_by", text(kLanternwickVersion)},
         {"owner", text(word)},
         {"owner_version", probe.kind == OwnerProbe::Kind::answers && probe.owner_version ? text(*probe.owner_version)
                                                                                         : json::Value()},
         {"findings", json::Value::array(std::move(findings))}}));
    written = write_private_file((data_dir / kWatchdogRecordFile).string(), json::write_value(record)).ok();
  });
  json::Value::Members answer = std::move(record.members());
  answer.push_back({"checked", json::Value::boolean(true)});
  answer.push_back({"written", json::Value::boolean(written)});
  co_return sorted_deep(json::Value::object(std::move(answer)));
}

}  // namespace lanternwick
