#include "core/accounts/brindlepost_records.h"

#include <algorithm>
#include <utility>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/mutex.h"
#include "base/path_components.h"
#include "core/accounts/anthropic_keys.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

// 256 records of the longest slots and ids take well under this.
constexpr uint64_t kMaxFileBytes = 1 << 20;

Error unreadable() { return Error{kBrindlepostRecordsUnreadable, "brindlepost_records_unreadable"}; }

// Reads the object's members through `take`, each key at most once; false on an unknown or
// repeated key, or when `take` refuses a value.
template <class Take>
bool read_members(const json::Value& object, std::initializer_list<std::string_view> keys, Take take) {
  if (!object.is_object()) return false;
  std::vector<std::string_view> seen;
  for (const json::Member& member : object.members()) {
    if (std::find(keys.begin(), keys.end(), member.key) == keys.end()) return false;
    if (std::find(seen.begin(), seen.end(), member.key) != seen.end()) return false;
    seen.push_back(member.key);
    if (!take(member.key, member.value)) return false;
  }
  return true;
}

std::optional<SavedKeyTarget> target_from(const json::Value& object) {
  if (!object.is_object()) return std::nullopt;
  const json::Value* kind = object.find("kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  std::optional<std::string> text;
  std::optional<std::string> pool;
  auto take_text = [&](std::string_view member) {
    return [&, member](std::string_view key, const json::Value& value) {
      if (key == "kind") return true;
      if (key != member || !value.is_string()) return false;
      text = value.as_string();
      return true;
    };
  };
  if (kind->as_string() == "account") {
    if (!read_members(object, {"kind", "account_id"}, take_text("account_id")) || !text) return std::nullopt;
    return SavedAccount{std::move(*text)};
  }
  if (kind->as_string() == "anthropic") {
    if (!read_members(object, {"kind", "name"}, take_text("name")) || !text) return std::nullopt;
    return SavedAnthropicKey{std::move(*text)};
  }
  if (kind->as_string() == "openrouter") {
    const bool read = read_members(object, {"kind", "pool"}, [&](std::string_view key, const json::Value& value) {
      if (key == "kind" || value.is_null()) return true;
      if (!value.is_string()) return false;
      pool = value.as_string();
      return true;
    });
    if (!read) return std::nullopt;
    return SavedOpenrouterKey{std::move(pool)};
  }
  return std::nullopt;
}

std::optional<BrindlepostRecord> record_from(const json::Value& object) {
  BrindlepostRecord record;
  bool slot = false, target = false, added_at = false;
  const bool read = read_members(object, {"slot", "target", "added_at"}, [&](std::string_view key, const json::Value& value) {
    if (key == "slot") {
      if (!value.is_string()) return false;
      record.slot = value.as_string();
      return slot = true;
    }
    if (key == "target") {
      std::optional<SavedKeyTarget> read_target = target_from(value);
      if (!read_target) return false;
      record.target = std::move(*read_target);
      return target = true;
    }
    return added_at = value.get_i64(record.added_at);
  });
  if (!read || !slot || !target || !added_at) return std::nullopt;
  return record;
}

std::optional<std::vector<BrindlepostRecord>> records_from_text(std::string_view text) {
  Result<json::Value> parsed = json::read_strict(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const json::Value::Members& top = parsed->members();
  if (top.size() != 1 || top[0].key != "keys" || !top[0].value.is_array()) return std::nullopt;
  std::vector<BrindlepostRecord> records;
  for (const json::Value& entry : top[0].value.items()) {
    std::optional<BrindlepostRecord> record = record_from(entry);
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

std::string text_json(std::string_view text) { return json::write_value(json::Value::string(std::string(text))); }

Mutex& recording_lock() {
  static Mutex* lock = new Mutex();
  return *lock;
}

}  // namespace

Result<std::vector<BrindlepostRecord>> read_brindlepost_records(std::string_view data_dir) {
  const std::string path = join_path(data_dir, kBrindlepostRecordsFileName);
  platform::OsResult<platform::FileStatus> there = platform::link_status(path);
  if (!there.ok()) {
    if (there.error().not_found()) return std::vector<BrindlepostRecord>{};
    return unreadable();
  }
  Result<std::string> bytes = read_private_file(path, kMaxFileBytes);
  if (!bytes.ok()) return unreadable();
  std::optional<std::vector<BrindlepostRecord>> records = records_from_text(*bytes);
  if (!records) return unreadable();
  return *std::move(records);
}

std::string brindlepost_records_json(const std::vector<BrindlepostRecord>& records) {
  if (records.empty()) return "{\n  \"keys\": []\n}";
  std::string out = "{\n  \"keys\": [\n";
  for (size_t i = 0; i < records.size(); ++i) {
    const BrindlepostRecord& record = records[i];
    out += "    {\n      \"slot\": " + text_json(record.slot) + ",\n      \"target\": {\n";
    if (const auto* account = std::get_if<SavedAccount>(&record.target)) {
      out += "        \"kind\": \"account\",\n        \"account_id\": " + text_json(account->account_id) + "\n";
    } else if (const auto* named = std::get_if<SavedAnthropicKey>(&record.target)) {
      out += "        \"kind\": \"anthropic\",\n        \"name\": " + text_json(named->name) + "\n";
    } else {
      const auto& openrouter = std::get<SavedOpenrouterKey>(record.target);
      out += "        \"kind\": \"openrouter\",\n        \"pool\": " +
             (openrouter.pool ? text_json(*openrouter.pool) : std::string("null")) + "\n";
    }
    out += "      },\n      \"added_at\": " + std::to_string(record.added_at) + "\n    }";
    out += i + 1 < records.size() ? ",\n" : "\n";
  }
  out += "  ]\n}";
  return out;
}

bool record_target_exists(std::string_view data_dir, const Snapshot& snapshot, const SavedKeyTarget& target) {
  if (const auto* account = std::get_if<SavedAccount>(&target)) {
    return std::any_of(snapshot.accounts.begin(), snapshot.accounts.end(),
                       [&](const Account& a) { return a.id == account->account_id; });
  }
  if (const auto* named = std::get_if<SavedAnthropicKey>(&target)) {
    return find_anthropic_key(data_dir, named->name).ok();
  }
  const auto& openrouter = std::get<SavedOpenrouterKey>(target);
  return std::any_of(snapshot.agent_keys.begin(), snapshot.agent_keys.end(),
                     [&](const AgentKey& k) { return k.service == "openrouter" && k.pool == openrouter.pool; });
}

json::Value target_json(const SavedKeyTarget& target) {
  if (const auto* account = std::get_if<SavedAccount>(&target)) {
    return json::Value::object(
        {{"kind", json::Value::string("account")}, {"account_id", json::Value::string(account->account_id)}});
  }
  if (const auto* named = std::get_if<SavedAnthropicKey>(&target)) {
    return json::Value::object({{"kind", json::Value::string("anthropic")}, {"name", json::Value::string(named->name)}});
  }
  const auto& openrouter = std::get<SavedOpenrouterKey>(target);
  return json::Value::object({{"kind", json::Value::string("openrouter")},
                              {"pool", openrouter.pool ? json::Value::string(*openrouter.pool) : json::Value()}});
}

Status record_brindlepost_keys(std::string_view data_dir, const AccountStore& store, const std::string& slot,
                               const std::vector<SavedKeyTarget>& targets, int64_t now) {
  MutexLock lock(recording_lock());
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  LW_ASSIGN_OR_RETURN(std::vector<BrindlepostRecord> records, read_brindlepost_records(data_dir));
  std::erase_if(records, [&](const BrindlepostRecord& r) {
    return std::find(targets.begin(), targets.end(), r.target) != targets.end();
  });
  for (const SavedKeyTarget& target : targets) records.push_back({slot, target, now});
  std::erase_if(records, [&](const BrindlepostRecord& r) { return !record_target_exists(data_dir, snapshot, r.target); });
  if (records.size() > kMaxBrindlepostRecords) {
    records.erase(records.begin(), records.end() - static_cast<ptrdiff_t>(kMaxBrindlepostRecords));
  }
  const std::string path = join_path(data_dir, kBrindlepostRecordsFileName);
  if (!write_private_file(path, brindlepost_records_json(records)).ok()) {
    return Error{kBrindlepostRecordUnsaved, "brindlepost_record_unsaved"};
  }
  return Status();
}

}  // namespace lanternwick
