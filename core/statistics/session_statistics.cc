#include "core/statistics/session_statistics.h"

#include <algorithm>
#include <map>

#include "core/sessions/launch_records.h"
#include "core/statistics/statistics_answer.h"

namespace lanternwick {
namespace {

using Value = json::Value;

Value tally_row(const char* name, const std::string& value, const Tally& tally) {
  return merge_tally_into_row(Value::object({{name, Value::string(value)}}), tally);
}

}  // namespace

Value tally_sessions(const Statistics& statistics, const std::vector<std::string>& ids, int64_t days, int64_t now) {
  days = clamp_statistics_days(days);
  const std::string from = day_text(now - (days - 1) * 86'400);
  const std::string to = day_text(now);
  Tally total;
  std::map<std::string, Tally> by_session, by_day;
  if (std::optional<StatisticsContent> content = statistics.content()) {
    for (const auto& [key, tally] : content->sessions) {
      if (!is_session_tally_key(key)) continue;
      const size_t tab = key.find('\t');
      const std::string day = key.substr(0, tab);
      const std::string id = key.substr(tab + 1);
      if (day < from || day > to || std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
      add_tally(total, tally);
      add_tally(by_session[id], tally);
      add_tally(by_day[day], tally);
    }
  }
  Value::Items listed, sessions_rows, day_rows;
  for (const std::string& id : ids) listed.push_back(Value::string(id));
  for (const auto& [id, tally] : by_session) sessions_rows.push_back(tally_row("session", id, tally));
  for (const auto& [day, tally] : by_day) day_rows.push_back(tally_row("day", day, tally));
  return Value::object({{"by_day", Value::array(std::move(day_rows))},
                        {"by_session", Value::array(std::move(sessions_rows))},
                        {"days", Value::signed_integer(days)},
                        {"found", Value::boolean(total.requests != 0)},
                        {"from", Value::string(from)},
                        {"sessions", Value::array(std::move(listed))},
                        {"to", Value::string(to)},
                        {"total", tally_value(total)}});
}

Result<Value> session_statistics(const Statistics& statistics, const std::filesystem::path& data_dir,
                                 const std::optional<std::string>& session,
                                 const std::optional<std::string>& launch_id, int64_t days, int64_t now) {
  if (session && launch_id) return Error{statistics_message::kSessionOrLaunch};
  if (session) {
    if (!is_session_id(*session)) return Error{statistics_message::kSessionId};
    return tally_sessions(statistics, {*session}, days, now);
  }
  const std::optional<Value> record = launch_id ? read_launch_record(data_dir, *launch_id) : std::nullopt;
  if (!record) return Error{statistics_message::kNoLaunch};
  std::vector<std::string> ids;
  auto take = [&ids](const Value* candidate) {
    if (candidate == nullptr || !candidate->is_string()) return;
    const std::string& id = candidate->as_string();
    if (is_session_id(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  take(record->find("provider_session_id"));
  if (const Value* nested = record->find("nested_sessions"); nested != nullptr && nested->is_array()) {
    for (const Value& item : nested->items()) take(&item);
  }
  Value answer = tally_sessions(statistics, ids, days, now);
  json::put_member(answer, "launch_id", Value::string(*launch_id));
  std::sort(answer.members().begin(), answer.members().end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return answer;
}

}  // namespace lanternwick
