#include "core/sessions/session_journals.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/utf8.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/line_journal.h"
#include "core/sessions/launch_records.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kResumableLimit = 1'048'576;
constexpr uint64_t kOffersLimit = 262'144;
constexpr char kOffersFile[] = "continue-offers.json";

// A line ends at a line feed, a carriage return before it dropped; the empty piece after a final
// line feed is not a line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

const json::Value& member_or_null(const json::Value& object, std::string_view key) {
  static const json::Value null;
  const json::Value* value = object.find(key);
  return value != nullptr ? *value : null;
}

// JSON equality by value: an integer agrees with an integer of the same value however it is held
// (signed or unsigned), never with a float; arrays agree item by item, objects key by key in
// whatever order their members were written.
bool same_json(const json::Value& a, const json::Value& b) {
  if (a.is_integer() && b.is_integer()) {
    int64_t x = 0, y = 0;
    if (a.get_i64(x) && b.get_i64(y)) return x == y;
    uint64_t u = 0, v = 0;
    return a.get_u64(u) && b.get_u64(v) && u == v;
  }
  if (a.is_array() && b.is_array()) {
    return std::equal(a.items().begin(), a.items().end(), b.items().begin(), b.items().end(), same_json);
  }
  if (a.is_object() && b.is_object()) {
    return a.members().size() == b.members().size() &&
           std::all_of(a.members().begin(), a.members().end(), [&](const json::Member& m) {
             const json::Value* other = b.find(m.key);
             return other != nullptr && same_json(m.value, *other);
           });
  }
  return a == b;
}

}  // namespace

std::vector<json::Value> read_resumable_records(const std::filesystem::path& data_folder, int64_t since) {
  auto text = read_private_file((data_folder / "resumable.jsonl").string(), kResumableLimit);
  if (!text.ok()) return {};
  std::vector<json::Value> records;
  for (std::string_view line : split_lines(*text)) {
    auto value = json::read_strict(line);
    if (!value.ok() || !value->is_object()) continue;
    const json::Value* session = value->find("session");
    const json::Value* at = value->find("at");
    int64_t when = 0;
    if (session == nullptr || !session->is_string() || at == nullptr || !at->is_integer() || !at->get_i64(when) ||
        when < since) {
      continue;
    }
    records.push_back(std::move(*value));
  }
  return records;
}

std::vector<json::Value> read_resumable_log(const std::filesystem::path& data_folder, int64_t since) {
  std::vector<json::Value> records = read_resumable_records(data_folder, since);
  std::vector<json::Value> kept;
  std::set<std::string> seen;
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    if (seen.insert(record->find("session")->as_string()).second) kept.push_back(std::move(*record));
  }
  return kept;
}

void append_resumable_log(const std::filesystem::path& data_folder, const json::Value& record) {
  append_journal_line({data_folder / "resumable.jsonl", data_folder / "resumable.lock", 1000, kResumableLimit},
                      json::write_value(record));
}

std::vector<json::Value> read_duty_log(const std::filesystem::path& data_folder) {
  std::optional<std::vector<std::string>> lines =
      read_journal_lines((data_folder / kDutyLogFile).string(), kDutyLogLimit);
  std::vector<json::Value> records;
  if (!lines) return records;
  for (const std::string& line : *lines) {
    auto value = json::read_strict(line);
    if (value.ok()) records.push_back(std::move(*value));
  }
  return records;
}

bool record_matches_session(const json::Value& record, const json::Value& intent) {
  if (!record.is_object() || record.find("outcome") == nullptr) return false;
  static const json::Value empty = json::Value::object();
  const json::Value& probe = intent.is_object() ? intent : empty;
  for (std::string_view key : {"session", "action", "pid"}) {
    if (!same_json(member_or_null(record, key), member_or_null(probe, key))) return false;
  }
  return true;
}

std::map<std::string, json::Value> read_continue_offers(const std::filesystem::path& data_folder) {
  std::map<std::string, json::Value> offers;
  auto text = read_private_file((data_folder / kOffersFile).string(), kOffersLimit);
  if (!text.ok()) return offers;
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_object()) return offers;
  for (json::Member& member : value->members()) offers.insert_or_assign(member.key, std::move(member.value));
  return offers;
}

void write_continue_offers(const std::filesystem::path& data_folder, const std::map<std::string, json::Value>& offers) {
  const std::string path = (data_folder / kOffersFile).string();
  if (offers.empty()) {
    (void)platform::remove_file(path);
    return;
  }
  json::Value::Members members;
  for (const auto& [session, offer] : offers) members.push_back({session, offer});
  (void)write_private_file(path, launch_file_json(json::Value::object(std::move(members))));
}

}  // namespace lanternwick
