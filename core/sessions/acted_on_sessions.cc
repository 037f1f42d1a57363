#include "core/sessions/acted_on_sessions.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/json/json_members.h"
#include "core/sessions/session_journals.h"

namespace lanternwick {
namespace {

// The record's session and time when it has a text "session" and an integer "at" from `since`.
std::optional<std::pair<std::string, int64_t>> dated_session(const json::Value& record, int64_t since) {
  const std::string* session = json::text_of(record, "session");
  const json::Value* at = record.is_object() ? record.find("at") : nullptr;
  int64_t when = 0;
  if (session == nullptr || at == nullptr || !at->is_integer() || !at->get_i64(when) || when < since) {
    return std::nullopt;
  }
  return std::make_pair(*session, when);
}

void raise(std::map<std::string, int64_t>& map, const std::pair<std::string, int64_t>& seen) {
  auto [it, inserted] = map.try_emplace(seen.first, seen.second);
  if (!inserted) it->second = std::max(it->second, seen.second);
}

bool text_is(const json::Value& record, std::string_view key, std::string_view word) {
  const std::string* value = json::text_of(record, key);
  return value != nullptr && *value == word;
}

}  // namespace

std::map<std::string, int64_t> last_outcome_for_session(const std::vector<json::Value>& resumable,
                                                        const std::vector<json::Value>& duty, int64_t since) {
  std::map<std::string, int64_t> latest;
  for (const json::Value& record : resumable) {
    if (auto seen = dated_session(record, since)) raise(latest, *seen);
  }
  for (const json::Value& record : duty) {
    if (!record.is_object() || record.find("outcome") == nullptr) continue;
    if (auto seen = dated_session(record, since)) raise(latest, *seen);
  }
  return latest;
}

std::map<std::string, int64_t> sessions_acted_on_since(const std::filesystem::path& data_folder, int64_t since) {
  const std::vector<json::Value> duty = read_duty_log(data_folder);
  std::map<std::string, int64_t> acted = last_outcome_for_session(read_resumable_log(data_folder, since), duty, since);
  for (const json::Value& record : duty) {
    if (!text_is(record, "phase", "intent") || !text_is(record, "action", "close")) continue;
    if (auto seen = dated_session(record, since)) raise(acted, *seen);
  }
  return acted;
}

}  // namespace lanternwick
