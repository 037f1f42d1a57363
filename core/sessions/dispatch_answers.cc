#include "core/sessions/dispatch_answers.h"

#include <algorithm>
#include <initializer_list>

#include "core/agents/launch_refusals.h"
#include "core/sessions/capacity_refusal.h"

namespace lanternwick {
namespace {

json::Value copied(const json::Value& refusal, std::string_view key) {
  const json::Value* v = refusal.is_object() ? refusal.find(key) : nullptr;
  return v ? *v : json::Value::null();
}

json::Value text(std::string_view t) { return json::Value::string(std::string(t)); }

// The members in byte order, as every answer of the service is written.
json::Value sorted(json::Value::Members members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return json::Value::object(std::move(members));
}

json::Value with(json::Value answer, json::Value::Members extra) {
  json::Value::Members members = std::move(answer.members());
  for (json::Member& m : extra) {
    auto same = std::find_if(members.begin(), members.end(), [&m](const json::Member& o) { return o.key == m.key; });
    if (same != members.end()) {
      same->value = std::move(m.value);
    } else {
      members.push_back(std::move(m));
    }
  }
  return sorted(std::move(members));
}

void add_overflow(json::Value::Members& extra, const std::optional<std::vector<std::string>>& overflow) {
  if (!overflow) return;
  json::Value machines = json::Value::array();
  for (const std::string& m : *overflow) machines.items().push_back(json::Value::string(m));
  extra.push_back({"overflow", json::Value::object({{"machines", std::move(machines)},
                                                    {"taken", json::Value::boolean(false)}})});
}

json::Value lane_of(const json::Value& refusal) {
  const json::Value lane = copied(refusal, "lane");
  return lane.is_string() ? lane : copied(refusal, "board_lane");
}

}  // namespace

json::Value running_dispatch_answer(std::string_view launch_id, const json::Value& record) {
  const json::Value provider = copied(record, "provider");
  const bool codex = provider.is_string() && provider.as_string() == "codex";
  return sorted({{"launch_id", text(launch_id)},
                 {"agent", text(codex ? "codex" : "claude-code")},
                 {"account_id", copied(record, "account_id")},
                 {"state", text("running")}});
}

json::Value woken_dispatch_answer(const json::Value& session) {
  return sorted({{"launch_id", copied(session, "launch_id")},
                 {"agent", text("claude-code")},
                 {"account_id", json::Value::null()},
                 {"state", text("started")},
                 {"woke", text("parked")},
                 {"stoppable", json::Value::boolean(false)}});
}

json::Value started_dispatch_answer(std::string_view launch_id, std::string_view agent, std::string_view account_id) {
  return sorted({{"launch_id", text(launch_id)},
                 {"agent", text(agent)},
                 {"account_id", text(account_id)},
                 {"state", text("started")}});
}

json::Value queued_dispatch_answer(std::string_view agent, const json::Value& refusal) {
  const json::Value reason = copied(refusal, "reason");
  json::Value::Members members = {{"launch_id", json::Value::null()},
                                  {"agent", text(agent)},
                                  {"account_id", json::Value::null()},
                                  {"state", text("waiting")},
                                  {"reason", reason.is_string() ? reason : text("at_capacity")}};
  for (const char* key : {"ticket", "request_id", "position", "lane", "expires_at", "used", "cap", "board_share"}) {
    members.push_back({key, copied(refusal, key)});
  }
  return sorted(std::move(members));
}

json::Value live_session_refusal(std::string_view agent) {
  return with(launch_summary_json(std::string(agent), "at_capacity", std::string(kLiveSessionDetail)),
              {{"why", text("live_session")}});
}

json::Value disk_low_dispatch_refusal(std::string_view agent, const json::Value& refusal,
                                      const std::optional<std::string>& lane,
                                      const std::optional<std::vector<std::string>>& overflow) {
  json::Value::Members extra = {{"why", text("disk_low")},
                                {"free_gb", copied(refusal, "free_gb")},
                                {"floor_gb", copied(refusal, "floor_gb")},
                                {"lane", lane ? text(*lane) : json::Value::null()}};
  add_overflow(extra, overflow);
  return with(launch_summary_json(std::string(agent), "at_capacity", disk_low_message(refusal)), std::move(extra));
}

json::Value group_capacity_dispatch_refusal(std::string_view agent, const json::Value& refusal,
                                            const std::optional<std::vector<std::string>>& overflow) {
  json::Value::Members extra = {{"why", text("group_at_capacity")},
                                {"group", copied(refusal, "group")},
                                {"used", copied(refusal, "group_used")},
                                {"cap", copied(refusal, "group_cap")},
                                {"lane", lane_of(refusal)}};
  add_overflow(extra, overflow);
  return with(launch_summary_json(std::string(agent), "at_capacity", capacity_refusal(refusal)), std::move(extra));
}

json::Value board_capacity_dispatch_refusal(std::string_view agent, const json::Value& refusal,
                                            const std::optional<std::vector<std::string>>& overflow) {
  json::Value::Members extra = {{"used", copied(refusal, "used")},
                                {"cap", copied(refusal, "cap")},
                                {"board_used", copied(refusal, "board_used")},
                                {"board_share", copied(refusal, "board_share")},
                                {"lane", lane_of(refusal)},
                                {"board_share_from", copied(refusal, "board_share_from")}};
  add_overflow(extra, overflow);
  return with(launch_summary_json(std::string(agent), "at_capacity", std::nullopt), std::move(extra));
}

std::string_view agent_family_name(std::string_view agent) {
  if (agent == "claude-code") return "claude";
  if (agent == "codex") return "codex";
  return "other";
}

}  // namespace lanternwick
