#include "core/sessions/recovery_records.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/sessions/capacity_json.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr char kRecoveryFile[] = "recovery.json";
constexpr char kPrunedFile[] = "recovery-pruned.json";
constexpr uint64_t kRecoveryLimit = 4'194'304;
constexpr uint64_t kPrunedLimit = 524'288;
constexpr size_t kMaxRead = 1024;
constexpr size_t kMaxKept = 512;
constexpr size_t kMaxPruned = 2048;
constexpr int64_t kDay = 86'400;
constexpr int64_t kWeek = 604'800;

constexpr std::array<std::string_view, 12> kKeys = {"event",      "session",          "account", "provider",
                                                    "pool",       "directory",        "stopped_at", "state",
                                                    "selected_account", "kind", "attempt", "mode"};

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool open_state(std::string_view state) { return state == "waiting" || state == "claimed"; }

int64_t minus_saturating(int64_t now, int64_t by) {
  return now < std::numeric_limits<int64_t>::min() + by ? std::numeric_limits<int64_t>::min() : now - by;
}

std::optional<Wait> wait_of(const json::Value& v) {
  if (!v.is_object() || has_repeated_key(v)) return std::nullopt;
  for (const json::Member& m : v.members()) {
    if (std::find(kKeys.begin(), kKeys.end(), m.key) == kKeys.end()) return std::nullopt;
  }
  Wait w;
  auto text = [&](std::string_view key, std::string& out) {
    const json::Value* x = v.find(key);
    if (x == nullptr || !x->is_string()) return false;
    out = x->as_string();
    return true;
  };
  if (!text("event", w.event) || !text("session", w.session) || !text("account", w.account) ||
      !text("provider", w.provider) || !text("pool", w.pool) || !text("directory", w.directory) ||
      !text("state", w.state)) {
    return std::nullopt;
  }
  if (!one_of(w.provider, {"claude", "codex"}) || !one_of(w.state, {"waiting", "claimed", "resumed", "cancelled"})) {
    return std::nullopt;
  }
  const json::Value* stopped = v.find("stopped_at");
  if (stopped == nullptr) return std::nullopt;
  auto at = json_i64(*stopped);
  if (!at) return std::nullopt;
  w.stopped_at = *at;
  if (const json::Value* x = v.find("selected_account"); x != nullptr && !x->is_null()) {
    if (!x->is_string()) return std::nullopt;
    w.selected_account = x->as_string();
  }
  if (const json::Value* x = v.find("kind"); x != nullptr) {
    if (!x->is_string() || !one_of(x->as_string(), {"limit", "billing"})) return std::nullopt;
    w.kind = x->as_string();
  }
  if (const json::Value* x = v.find("attempt"); x != nullptr) {
    auto n = json_u32(*x);
    if (!n) return std::nullopt;
    w.attempt = *n;
  }
  if (const json::Value* x = v.find("mode"); x != nullptr && !x->is_null()) {
    if (!x->is_string() || !one_of(x->as_string(), {"capacity", "probe"})) return std::nullopt;
    w.mode = x->as_string();
  }
  return w;
}

}  // namespace

json::Value recovery_record_to_json(const Wait& w) {
  auto opt = [](const std::optional<std::string>& s) { return s ? json::Value::string(*s) : json::Value(); };
  return json::Value::object({{"event", json::Value::string(w.event)},
                              {"session", json::Value::string(w.session)},
                              {"account", json::Value::string(w.account)},
                              {"provider", json::Value::string(w.provider)},
                              {"pool", json::Value::string(w.pool)},
                              {"directory", json::Value::string(w.directory)},
                              {"stopped_at", json::Value::signed_integer(w.stopped_at)},
                              {"state", json::Value::string(w.state)},
                              {"selected_account", opt(w.selected_account)},
                              {"kind", json::Value::string(w.kind)},
                              {"attempt", json::Value::unsigned_integer(w.attempt)},
                              {"mode", opt(w.mode)}});
}

Result<json::Value> recovery_record_answer(const Wait& w) {
  if (!is_valid_utf8(w.directory)) return Error{"path contains invalid UTF-8 characters"};
  json::Value record = recovery_record_to_json(w);
  std::sort(record.members().begin(), record.members().end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return record;
}

bool valid_stop_identifier(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == ':')) {
      return false;
    }
  }
  return true;
}

Mutex& recovery_lock() {
  static Mutex m;
  return m;
}

Result<std::vector<Wait>> load_recovery(const std::filesystem::path& data_folder) {
  const std::string path = (data_folder / kRecoveryFile).string();
  auto status = platform::link_status(path);
  if (!status.ok()) {
    if (status.error().not_found()) return std::vector<Wait>();
    return Error{recovery_message::kUnreadable};
  }
  auto bytes = read_private_file(path, kRecoveryLimit);
  if (!bytes.ok()) return Error{recovery_message::kUnreadable};
  auto value = json::read_strict(*bytes);
  if (!value.ok() || !value->is_array() || value->items().size() > kMaxRead) {
    return Error{recovery_message::kUnreadable};
  }
  std::vector<Wait> records;
  for (const json::Value& item : value->items()) {
    auto w = wait_of(item);
    if (!w || !valid_stop_identifier(w->event) || !valid_stop_identifier(w->session) || w->directory.empty() ||
        w->directory[0] != '/') {
      return Error{recovery_message::kUnreadable};
    }
    for (const Wait& earlier : records) {
      if (earlier.event == w->event) return Error{recovery_message::kUnreadable};
    }
    records.push_back(std::move(*w));
  }
  return records;
}

std::vector<std::string> prune_recovery(std::vector<Wait>& records, int64_t now,
                                        const std::optional<std::string>& kept) {
  auto is_kept = [&](const Wait& w) { return kept && w.event == *kept; };
  const int64_t stale = minus_saturating(now, kDay);
  for (Wait& w : records) {
    if (!is_kept(w) && open_state(w.state) && w.stopped_at < stale) w.state = "cancelled";
  }
  std::vector<std::string> removed;
  const int64_t old = minus_saturating(now, kWeek);
  std::erase_if(records, [&](const Wait& w) {
    if (is_kept(w) || w.stopped_at >= old) return false;
    removed.push_back(w.event);
    return true;
  });
  if (records.size() > kMaxKept) {
    std::vector<size_t> order;
    for (size_t i = 0; i < records.size(); ++i) {
      if (!is_kept(records[i])) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const bool oa = open_state(records[a].state), ob = open_state(records[b].state);
      if (oa != ob) return !oa;
      return records[a].stopped_at < records[b].stopped_at;
    });
    std::vector<bool> drop(records.size(), false);
    for (size_t i = 0; i < records.size() - kMaxKept && i < order.size(); ++i) drop[order[i]] = true;
    std::vector<Wait> rest;
    for (size_t i = 0; i < records.size(); ++i) {
      if (drop[i]) {
        removed.push_back(records[i].event);
      } else {
        rest.push_back(std::move(records[i]));
      }
    }
    records = std::move(rest);
  }
  return removed;
}

std::vector<std::string> load_pruned_events(const std::filesystem::path& data_folder) {
  auto bytes = read_private_file((data_folder / kPrunedFile).string(), kPrunedLimit);
  if (!bytes.ok()) return {};
  auto value = json::read_strict(*bytes);
  if (!value.ok() || !value->is_array()) return {};
  std::vector<std::string> out;
  for (const json::Value& item : value->items()) {
    if (!item.is_string()) return {};
    out.push_back(item.as_string());
  }
  return out;
}

Status write_recovery(const std::filesystem::path& data_folder, std::vector<Wait>& records, int64_t now,
                      std::vector<std::string> pruned, const std::optional<std::string>& kept) {
  for (std::string& id : prune_recovery(records, now, kept)) pruned.push_back(std::move(id));
  json::Value::Items items;
  for (const Wait& w : records) {
    if (!is_valid_utf8(w.directory)) return Error{recovery_message::kInvalid};
    items.push_back(recovery_record_to_json(w));
  }
  const std::string text = json::write_value(json::Value::array(std::move(items)));
  if (text.size() > kRecoveryLimit) return Error{recovery_message::kInvalid};
  LW_RETURN_IF_ERROR(write_private_file((data_folder / kRecoveryFile).string(), text));
  if (pruned.empty()) return {};
  std::vector<std::string> list = load_pruned_events(data_folder);
  std::erase_if(list, [&](const std::string& id) { return std::find(pruned.begin(), pruned.end(), id) != pruned.end(); });
  for (const std::string& id : pruned) {
    if (valid_stop_identifier(id)) list.push_back(id);
  }
  const size_t skip = list.size() > kMaxPruned ? list.size() - kMaxPruned : 0;
  json::Value::Items ids;
  for (size_t i = skip; i < list.size(); ++i) ids.push_back(json::Value::string(list[i]));
  (void)write_private_file((data_folder / kPrunedFile).string(), json::write_value(json::Value::array(std::move(ids))));
  log_event("recovery_pruned", {{"dropped", static_cast<int64_t>(pruned.size())}});
  return {};
}

std::set<std::string> held_recovery_sessions(const std::filesystem::path& data_folder, int64_t now) {
  auto records = load_recovery(data_folder);
  if (!records.ok()) return {};
  prune_recovery(*records, now, std::nullopt);
  std::set<std::string> held;
  for (const Wait& w : *records) {
    if (open_state(w.state)) held.insert(w.session);
  }
  return held;
}

Status finish_recovery(const std::filesystem::path& data_folder, const std::string& event, bool resumed, int64_t now) {
  MutexLock lock(recovery_lock());
  LW_ASSIGN_OR_RETURN(std::vector<Wait> records, load_recovery(data_folder));
  std::vector<std::string> pruned = prune_recovery(records, now, std::nullopt);
  for (Wait& w : records) {
    if (w.event != event) continue;
    if (!open_state(w.state)) return {};
    if (resumed) {
      if (w.state == "waiting") return Error{recovery_message::kInvalid};
      w.state = "resumed";
    } else {
      w.state = "cancelled";
    }
    return write_recovery(data_folder, records, now, std::move(pruned), event);
  }
  if (std::find(pruned.begin(), pruned.end(), event) != pruned.end()) return {};
  const std::vector<std::string> earlier = load_pruned_events(data_folder);
  if (std::find(earlier.begin(), earlier.end(), event) != earlier.end()) return {};
  return Error{recovery_message::kInvalid};
}

Result<uint64_t> mark_session_continued(const std::filesystem::path& data_folder, const std::string& session,
                                        int64_t now) {
  if (!valid_stop_identifier(session)) return Error{recovery_message::kInvalid};
  MutexLock lock(recovery_lock());
  LW_ASSIGN_OR_RETURN(std::vector<Wait> records, load_recovery(data_folder));
  std::vector<std::string> pruned = prune_recovery(records, now, std::nullopt);
  uint64_t settled = 0;
  std::optional<std::string> last;
  for (Wait& w : records) {
    if (w.session == session && open_state(w.state)) {
      w.state = "resumed";
      ++settled;
      last = w.event;
    }
  }
  if (settled == 0) return uint64_t{0};
  LW_RETURN_IF_ERROR(write_recovery(data_folder, records, now, std::move(pruned), last));
  return settled;
}

}  // namespace lanternwick
