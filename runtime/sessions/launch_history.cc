#include "runtime/sessions/launch_history.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/sessions/hosted_sessions.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/session_markers.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLineageCap = 64;
constexpr uint64_t kPageCap = 500;
constexpr size_t kNestedCap = 16;
constexpr uint64_t kSessionFileLimit = 65'536;

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.is_object() ? object.find(key) : nullptr;
  return value && value->is_string() ? &value->as_string() : nullptr;
}

int64_t launched_at(const json::Value& record) {
  int64_t at = 0;
  const json::Value* value = record.find("launched_at");
  return value && value->get_i64(at) ? at : 0;
}

std::optional<std::string> optional_text(const json::Value& object, std::string_view key) {
  const std::string* text = text_member(object, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The launch id that the run home's ".session.json" names (none when it names none); none at all
// when the file cannot be read privately within 64 KiB or is not a JSON object.
std::optional<std::optional<std::string>> home_launch_id(const fs::path& home) {
  Result<std::string> text = read_private_file((home / ".session.json").string(), kSessionFileLimit);
  if (!text.ok()) return std::nullopt;
  Result<json::Value> session = json::read_strict(*text);
  if (!session.ok() || !session->is_object()) return std::nullopt;
  return optional_text(*session, "launch_id");
}

json::Value copy_or_null(const json::Value& record, std::string_view key) {
  const json::Value* value = record.find(key);
  return value ? *value : json::Value::null();
}

json::Value summary(const json::Value& record) {
  json::Value out = json::Value::object();
  for (const char* key : {"account_id", "agent", "continued_as", "continues", "ended", "launch_id", "launched_at",
                          "launched_by", "pool", "provider", "working_directory"}) {
    json::put_member(out, key, copy_or_null(record, key));
  }
  return out;
}

std::optional<std::string> continued_as_target(const json::Value& record) {
  const json::Value* continued = record.find("continued_as");
  if (!continued || !continued->is_object()) return std::nullopt;
  if (const std::string* id = text_member(*continued, "launch_id")) return *id;
  const std::string* kind = text_member(*continued, "kind");
  const std::string* id = text_member(*continued, "id");
  if (kind && *kind == "launch" && id) return *id;
  return std::nullopt;
}

const std::string* launched_by_member(const json::Value& record, std::string_view key) {
  const json::Value* by = record.find("launched_by");
  return by && by->is_object() ? text_member(*by, key) : nullptr;
}

// An entry of a walk: the summary with its extra members, keys in order.
json::Value walk_entry(const std::map<std::string, json::Value>& records, const std::string& id,
                       json::Value::Members extra) {
  auto found = records.find(id);
  json::Value entry;
  if (found == records.end()) {
    entry = json::Value::object({{"launch_id", json::Value::string(id)}, {"missing", json::Value::boolean(true)}});
  } else {
    entry = summary(found->second);
  }
  for (auto& member : extra) json::put_member(entry, member.key, std::move(member.value));
  std::sort(entry.members().begin(), entry.members().end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return entry;
}

bool provider_session_kept(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
  });
}

bool transcript_kept(std::string_view path) {
  if (path.empty() || path.size() > 4096 || path.front() != '/') return false;
  std::optional<std::u32string> points = decode_utf8(path);
  if (!points) return false;
  return std::none_of(points->begin(), points->end(), is_control_char);
}

json::Value recorded(bool written, bool nested = false) {
  json::Value answer = json::Value::object();
  if (nested) json::put_member(answer, "nested", json::Value::boolean(true));
  json::put_member(answer, "recorded", json::Value::boolean(written));
  return answer;
}

}  // namespace

LaunchReadCache::LaunchReadCache(const fs::path& data_folder)
    : logs_(data_folder / "launches" / "logs"), sessions_(data_folder) {}

SessionState LaunchReadCache::home_state(const fs::path& home, const std::optional<std::string>& launch_id,
                                         const Clock& clock) {
  auto [entry, fresh] = homes_.try_emplace(home);
  if (fresh) entry->second.owner = home_launch_id(home);
  if (!entry->second.owner || *entry->second.owner != launch_id) return SessionState{"ended", std::nullopt};
  if (!entry->second.state) entry->second.state = session_state_word(home, clock);
  return *entry->second.state;
}

json::Value launch_with_state(const fs::path& data_folder, json::Value record, const Clock& clock) {
  LaunchReadCache cache(data_folder);
  return launch_with_state(data_folder, std::move(record), clock, cache);
}

json::Value launch_with_state(const fs::path& data_folder, json::Value record, const Clock& clock,
                              LaunchReadCache& cache) {
  if (!record.is_object()) return record;
  std::optional<int64_t> started;
  if (std::optional<fs::path> home = session_home_path(data_folder, record)) {
    // The home speaks for this launch only while its ".session.json" names the same launch (or,
    // like the record, none); one it cannot read, or one of another launch, leaves it ended.
    SessionState state = cache.home_state(*home, optional_text(record, "launch_id"), clock);
    started = state.pid_marker_secs;
    json::put_member(record, "state", json::Value::string(std::move(state.word)));
  } else {
    const std::string* id = text_member(record, "launch_id");
    const bool hosted = id && valid_short_id(*id) && cache.sessions().holds(*id + ".json") &&
                        read_session_record(data_folder, *id).has_value();
    json::put_member(record, "state", json::Value::string(hosted ? "running" : "ended"));
  }
  if (const json::Value* known = record.find("started_at"); known == nullptr || known->is_null()) {
    json::put_member(record, "started_at", started ? json::Value::signed_integer(*started) : json::Value::null());
  }
  // A dispatched launch names its dispatch in its launcher.
  const json::Value* by = record.find("launched_by");
  const json::Value* dispatch = by && by->is_object() ? by->find("dispatch") : nullptr;
  const std::string* id = text_member(record, "launch_id");
  if (dispatch && !dispatch->is_null() && id && valid_short_id(*id)) {
    const std::string name = *id + ".log";
    const fs::path log = data_folder / "launches" / "logs" / name;
    std::error_code ec;
    if (cache.logs_hold(name) && fs::is_regular_file(fs::symlink_status(log, ec))) {
      json::put_member(record, "log", json::Value::string(log.string()));
    }
  }
  read_session_markers(data_folder, record, cache.sessions());
  return record;
}

json::Value launch_record_value(const Snapshot& snapshot, json::Value record) {
  if (!record.is_object()) return record;
  json::Value label = json::Value::null();
  const std::string* account = text_member(record, "account_id");
  const auto stored = account ? std::find_if(snapshot.accounts.begin(), snapshot.accounts.end(),
                                             [&](const Account& a) { return a.id == *account; })
                              : snapshot.accounts.end();
  const auto kimi = account ? std::find_if(snapshot.kimi_accounts.begin(), snapshot.kimi_accounts.end(),
                                           [&](const KimiAccount& a) { return a.id == *account; })
                            : snapshot.kimi_accounts.end();
  if (stored != snapshot.accounts.end()) {
    label = json::Value::string(stored->label);
  } else if (kimi != snapshot.kimi_accounts.end()) {
    label = json::Value::string(kimi->label);
  } else if (const std::string* own = text_member(record, "label")) {
    label = json::Value::string(*own);
  }
  json::put_member(record, "label", std::move(label));
  json::Value context_name = json::Value::null();
  if (const std::string* context = text_member(record, "context"); context && context->rfind("org:", 0) == 0) {
    const std::string id = context->substr(4);
    for (const Organization& organization : snapshot.organizations) {
      if (organization.id == id) context_name = json::Value::string(organization.name);
    }
  }
  json::put_member(record, "context_name", std::move(context_name));
  if (!text_member(record, "agent")) {
    const std::string* provider = text_member(record, "provider");
    json::Value agent = json::Value::null();
    if (provider && *provider == "kimi") agent = json::Value::string("kimi-code");
    if (provider && *provider == "codex") agent = json::Value::string("codex");
    if (provider && *provider == "claude") agent = json::Value::string("claude-code");
    if (provider && *provider == "hermes") agent = json::Value::string("hermes");
    if (provider && *provider == "opencode") agent = json::Value::string("opencode");
    json::put_member(record, "agent", std::move(agent));
  }
  return record;
}

LaunchPage list_recent_launches(const fs::path& data_folder, std::optional<uint64_t> limit,
                                std::optional<int64_t> before, const Clock& clock) {
  const uint64_t cap = std::clamp<uint64_t>(limit.value_or(kPageCap), 1, kPageCap);
  struct Entry {
    int64_t key;
    ListedLaunch listed;
  };
  std::vector<Entry> entries;
  for (ListedLaunch& listed : list_launches(data_folder, clock)) {
    if (!valid_short_id(listed.id)) continue;
    // A time before the epoch, a fraction of a second included, has negative whole seconds.
    const int64_t secs = listed.stamp.modified_seconds;
    const int64_t key = secs < 0 ? std::numeric_limits<int64_t>::max() : secs;
    entries.push_back({key, std::move(listed)});
  }
  LaunchPage page;
  page.total = entries.size();
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key > b.key : a.listed.id > b.listed.id;
  });
  std::vector<json::Value> buffer;
  for (const Entry& entry : entries) {
    if (buffer.size() == cap && entry.key < launched_at(buffer.back())) break;
    std::optional<json::Value> record = read_listed_launch(data_folder, entry.listed);
    if (!record) continue;
    const int64_t at = launched_at(*record);
    if (before && at >= *before) continue;
    auto place = std::upper_bound(buffer.begin(), buffer.end(), at,
                                  [](int64_t value, const json::Value& held) { return value > launched_at(held); });
    buffer.insert(place, std::move(*record));
    if (buffer.size() > cap) buffer.pop_back();
  }
  if (buffer.size() == cap) page.next_before = launched_at(buffer.back());
  LaunchReadCache cache(data_folder);
  for (json::Value& record : buffer) {
    page.launches.push_back(launch_with_state(data_folder, std::move(record), clock, cache));
  }
  return page;
}

Result<json::Value> launch_history(const fs::path& data_folder, std::string_view launch_id, const Clock& clock) {
  if (!valid_short_id(launch_id)) return Error{launch_history_message::kNoSuchLaunch};
  const std::map<std::string, json::Value> records = list_launch_records(data_folder, clock);
  const std::string asked(launch_id);
  auto found = records.find(asked);
  if (found == records.end()) return Error{launch_history_message::kNoSuchLaunch};

  json::Value up = json::Value::array();
  std::set<std::string> seen = {asked};
  const json::Value* current = &found->second;
  while (up.items().size() < kLineageCap) {
    std::optional<std::string> link;
    std::string via;
    if (const std::string* parent = launched_by_member(*current, "parent")) {
      link = *parent, via = "parent";
    } else if (const std::string* caller = launched_by_member(*current, "caller_launch_id")) {
      link = *caller, via = "caller";
    } else {
      const std::string* own = text_member(*current, "launch_id");
      const std::string own_id = own ? *own : "";
      for (const auto& [id, record] : records) {
        if (continued_as_target(record) == own_id) {
          link = id, via = "continued_as";
          break;
        }
      }
    }
    if (!link || !seen.insert(*link).second) break;
    up.items().push_back(walk_entry(records, *link, {{"via", json::Value::string(via)}}));
    auto next = records.find(*link);
    if (next == records.end()) break;
    current = &next->second;
  }

  json::Value down = json::Value::array();
  std::set<std::string> seen_down = {asked};
  std::deque<std::pair<std::string, int64_t>> queue = {{asked, 0}};
  while (!queue.empty()) {
    auto [id, depth] = queue.front();
    queue.pop_front();
    auto record = records.find(id);
    if (record == records.end()) continue;
    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& [other, value] : records) {
      const std::string* parent = launched_by_member(value, "parent");
      const std::string* caller = launched_by_member(value, "caller_launch_id");
      if ((parent && *parent == id) || (caller && *caller == id)) links.emplace_back(other, "child");
    }
    if (std::optional<std::string> target = continued_as_target(record->second)) links.emplace_back(*target, "continued_as");
    for (const auto& [linked, via] : links) {
      if (down.items().size() >= kLineageCap || !seen_down.insert(linked).second) continue;
      down.items().push_back(walk_entry(records, linked,
                                        {{"depth", json::Value::signed_integer(depth + 1)},
                                         {"from", json::Value::string(id)},
                                         {"via", json::Value::string(via)}}));
      queue.emplace_back(linked, depth + 1);
    }
  }
  return json::Value::object({{"down", std::move(down)},
                              {"launch", launch_with_state(data_folder, found->second, clock)},
                              {"up", std::move(up)}});
}

Result<std::vector<std::string>> check_launch_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> distinct;
  for (const std::string& id : ids) {
    if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
  }
  if (distinct.empty() || distinct.size() > kLineageCap) return Error{launch_history_message::kLaunchIdCount};
  return distinct;
}

NamedLaunches collect_launch_rows(const fs::path& data_folder, const std::vector<std::string>& ids,
                                  const Clock& clock) {
  NamedLaunches named;
  LaunchReadCache cache(data_folder);
  for (const std::string& id : ids) {
    if (std::optional<json::Value> record = read_launch_record(data_folder, id)) {
      named.launches.push_back(launch_with_state(data_folder, std::move(*record), clock, cache));
    } else {
      named.missing.push_back(id);
    }
  }
  return named;
}

json::Value apply_launch_event(const fs::path& data_folder, std::string_view launch_id, op::LaunchEventKind event,
                               std::optional<std::string> provider_session_id, std::optional<std::string> transcript,
                               const std::optional<std::string>& source, int64_t now) {
  if (provider_session_id && !provider_session_kept(*provider_session_id)) provider_session_id.reset();
  if (transcript && !transcript_kept(*transcript)) transcript.reset();
  if (event == op::LaunchEventKind::start && !provider_session_id && !transcript) return recorded(false);
  MutexLock lock(launch_records_lock());
  std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (!record) return recorded(false);
  const std::string* own = text_member(*record, "provider_session_id");
  if (own && provider_session_id && *own != *provider_session_id) {
    if (event != op::LaunchEventKind::start) return recorded(false, true);
    const bool continues_own = source && (*source == "compact" || *source == "resume" || *source == "clear");
    if (!continues_own) {
      const json::Value* held = record->find("nested_sessions");
      json::Value nested = held && held->is_array() ? *held : json::Value::array();
      const bool known = std::any_of(nested.items().begin(), nested.items().end(), [&](const json::Value& item) {
        return item.is_string() && item.as_string() == *provider_session_id;
      });
      if (known || nested.items().size() >= kNestedCap) return recorded(false, true);
      nested.items().push_back(json::Value::string(*provider_session_id));
      json::put_member(*record, "nested_sessions", std::move(nested));
      return recorded(write_launch_record(data_folder, launch_id, *record).ok(), true);
    }
  }
  switch (event) {
    case op::LaunchEventKind::start:
      if (provider_session_id) json::put_member(*record, "provider_session_id", json::Value::string(*provider_session_id));
      if (transcript) json::put_member(*record, "transcript", json::Value::string(*transcript));
      json::put_member(*record, "session_started_at", json::Value::signed_integer(now));
      break;
    case op::LaunchEventKind::turn: {
      int64_t turns = 0;
      const json::Value* held = record->find("turns");
      if (!held || !held->get_i64(turns)) turns = 0;
      json::put_member(*record, "last_turn_at", json::Value::signed_integer(now));
      json::put_member(*record, "turns", json::Value::signed_integer(turns + 1));
      break;
    }
    case op::LaunchEventKind::limit:
      json::put_member(*record, "ended", json::Value::string("limit"));
      json::put_member(*record, "ended_at", json::Value::signed_integer(now));
      break;
  }
  return recorded(write_launch_record(data_folder, launch_id, *record).ok());
}

}  // namespace lanternwick
