#include "runtime/handlers/dispatch_status.h"

#include <algorithm>
#include <optional>

#include "base/clock.h"
#include "base/json/json_members.h"
#include "core/agents/launch_refusals.h"
#include "core/log/event_log.h"
#include "core/remote/remote_dispatch.h"
#include "core/sessions/launch_records.h"
#include "runtime/handlers/dispatch_end.h"
#include "runtime/handlers/dispatch_stop.h"
#include "runtime/sessions/launch_history.h"
#include "runtime/sessions/refusal_reason.h"
#include "runtime/sessions/remote_refusals.h"

namespace lanternwick {
namespace {

constexpr char kRefusedBeforeStart[] =
    "The other machine refused the run before its agent started. Its own sentence is in detail.";

std::optional<std::string> text_member(const json::Value* object, std::string_view key) {
  const std::string* v = object != nullptr ? json::text_of(*object, key) : nullptr;
  return v != nullptr ? std::optional(*v) : std::nullopt;
}

void set_member(json::Value& object, std::string_view key, json::Value value) {
  json::Value::Members& members = object.members();
  auto it = std::find_if(members.begin(), members.end(), [&](const json::Member& m) { return m.key == key; });
  if (it != members.end()) {
    it->value = std::move(value);
  } else {
    members.push_back({std::string(key), std::move(value)});
    std::sort(members.begin(), members.end(),
              [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  }
}

// The run's board request and folder, as its launch record names them.
struct RunKeys {
  std::optional<std::string> request;
  std::optional<std::string> folder;
};

RunKeys run_keys(const std::filesystem::path& data_folder, const std::string& launch_id) {
  std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (!record || !record->is_object()) return {};
  const json::Value* by = record->find("launched_by");
  const json::Value* board = by != nullptr && by->is_object() ? by->find("dispatch") : nullptr;
  return RunKeys{text_member(board, "request"), text_member(&*record, "working_directory")};
}

void settle_success(const std::filesystem::path& data_folder, const std::string& machine, const RunKeys& keys) {
  forget_remote_refusal(data_folder, machine);
  if (keys.request && keys.folder) clear_request_hold(data_folder, machine, *keys.request, *keys.folder);
}

json::Value remote_status(const std::filesystem::path& data_folder, const std::string& launch_id,
                          const std::string& machine, int64_t now, AnalyticsHandle* analytics, const SshRunner& ssh) {
  json::Value answer = remote_dispatch_result(machine, launch_id, ssh);
  const RunKeys keys = run_keys(data_folder, launch_id);
  const std::string state = text_member(&answer, "state").value_or("");
  if (state == "timed_out" || state == "stopped") {
    (void)note_dispatch_end(data_folder, launch_id, state, now, std::nullopt, analytics);
  } else if (state == "running") {
    settle_success(data_folder, machine, keys);
  } else if (state == "exited") {
    const json::Value* code = answer.find("exit_code");
    int64_t exit_code = 0;
    const std::optional<int64_t> exit =
        code != nullptr && code->is_integer() && code->get_i64(exit_code) ? std::optional(exit_code) : std::nullopt;
    const bool marked = note_dispatch_end(data_folder, launch_id, "exited", now, exit, analytics);
    const json::Value* refused = answer.find("refused");
    const std::optional<std::string> reason = text_member(refused, "reason");
    if (reason == "target_busy") {
      if (marked) log_event("dispatch_queue_expired", {{"reason", "target_busy"}});
      const json::Value* detail = refused->find("detail");
      set_member(answer, "reason", json::Value::string("target_busy"));
      set_member(answer, "message", json::Value::string(std::string(explain_no_default_agent("target_busy"))));
      set_member(answer, "detail", detail != nullptr ? *detail : json::Value());
    } else if (refused != nullptr && refused->is_object()) {
      const std::optional<std::string> detail = text_member(refused, "detail");
      const std::string kind(refusal_reason(detail ? std::optional<std::string_view>(*detail) : std::nullopt));
      if (marked) {
        record_remote_refusal(data_folder, machine, detail, now);
        std::optional<uint32_t> count;
        if (keys.request && keys.folder) {
          count = remote_refusal_check(data_folder, machine, *keys.request, *keys.folder, detail, now).count;
        }
        if (count) {
          log_event("dispatch_remote_refused",
                    {{"reason", "target_refused"}, {"kind", kind}, {"request_refusals", int64_t{*count}}});
        } else {
          log_event("dispatch_remote_refused", {{"reason", "target_refused"}, {"kind", kind}});
        }
      }
      json::Value inner = *refused;
      set_member(inner, "kind", json::Value::string(kind));
      const json::Value detail_value = detail ? json::Value::string(*detail) : json::Value();
      set_member(answer, "refused", std::move(inner));
      set_member(answer, "reason", json::Value::string("target_refused"));
      set_member(answer, "kind", json::Value::string(kind));
      set_member(answer, "message", json::Value::string(kRefusedBeforeStart));
      set_member(answer, "detail", detail_value);
    } else if (exit == 0) {
      settle_success(data_folder, machine, keys);
    }
  }
  // An end this computer marked itself (a stop from here) outranks a run still seen running.
  if (text_member(&answer, "state") == "running") {
    std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
    const json::Value* end = record && record->is_object() ? record->find("ended") : nullptr;
    if (std::optional<std::string> kind = text_member(end, "kind")) set_member(answer, "state", json::Value::string(*kind));
  }
  return answer;
}

}  // namespace

Result<json::Value> dispatch_status(const std::filesystem::path& data_folder, const std::string& launch_id,
                                    int64_t now, const Clock& clock, AnalyticsHandle* analytics, const SshRunner& ssh) {
  std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (!record || !record->is_object()) return Error{dispatch_message::kNoLaunch};
  const json::Value* dispatch = record->find("dispatch");
  if (!dispatch || !dispatch->is_object()) return Error{dispatch_message::kNotDispatched};
  const json::Value* target = dispatch->find("target");
  if (target && target->is_string()) {
    return remote_status(data_folder, launch_id, target->as_string(), now, analytics, ssh);
  }

  const json::Value* end = record->find("ended");
  const json::Value* kind = end && end->is_object() ? end->find("kind") : nullptr;
  const json::Value* exit_code = end && end->is_object() ? end->find("exit_code") : nullptr;
  std::string state = "running";
  if (kind && kind->is_string()) {
    state = kind->as_string();
  } else {
    // The run's state as every launch reader gives it: ended also when its home names another
    // launch, or when it has no home and no hosted session.
    const json::Value view = launch_with_state(data_folder, *record, clock);
    const json::Value* word = view.find("state");
    if (word && *word == json::Value::string("ended")) state = "exited";
  }
  return json::Value::object({{"exit_code", exit_code ? *exit_code : json::Value::null()},
                              {"launch_id", json::Value::string(launch_id)},
                              {"result", json::Value::null()},
                              {"state", json::Value::string(state)},
                              {"target", json::Value::null()}});
}

}  // namespace lanternwick
