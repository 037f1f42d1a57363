#include "runtime/sessions/dispatch_elsewhere.h"

#include <algorithm>

#include "base/identifiers.h"
#include "base/json/json_members.h"
#include "core/agents/launch_refusals.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/programs/repository_folders.h"
#include "core/remote/remote_dispatch.h"
#include "core/sessions/dispatch_answers.h"
#include "runtime/sessions/refusal_reason.h"
#include "runtime/sessions/remote_refusals.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

json::Value member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr ? *v : json::Value();
}

json::Value sorted(json::Value::Members members) {
  std::sort(members.begin(), members.end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return json::Value::object(std::move(members));
}

json::Value with(json::Value answer, json::Value::Members more) {
  json::Value::Members members = answer.members();
  for (json::Member& m : more) {
    std::erase_if(members, [&](const json::Member& old) { return old.key == m.key; });
    members.push_back(std::move(m));
  }
  return sorted(std::move(members));
}

json::Value checkpoint_body(const json::Value& workflow) {
  const json::Value* checkpoint = workflow.is_object() ? workflow.find("checkpoint") : nullptr;
  const json::Value* body = checkpoint != nullptr && checkpoint->is_object() ? checkpoint->find("body") : nullptr;
  return body != nullptr ? *body : json::Value();
}

}  // namespace

Result<json::Value> dispatch_elsewhere(const fs::path& data_dir, const ElsewhereRun& run, const SshRunner& ssh,
                                       LaunchScope* scope, const Clock& clock) {
  const int64_t now = std::max<int64_t>(clock.unix_now_secs(), 0);
  if (std::optional<RequestHold> hold = check_remote_request_hold(data_dir, run.machine, run.request, run.folder, now)) {
    log_event("dispatch_request_held",
              {{"kind", std::string(refusal_reason(hold->detail ? std::optional<std::string_view>(*hold->detail)
                                                                : std::nullopt))}});
    std::string sentence = hold->machine + " refused this request " + std::to_string(hold->count) +
                           " time(s) in a row (" + hold->kind + "); not sent there again before " +
                           std::to_string(hold->until) + " (unix time).";
    if (hold->detail) sentence += " Its words: " + *hold->detail;
    return with(launch_summary_json(run.agent, "target_busy", refusal_detail(sentence)),
                {{"why", json::Value::string("target_refused")},
                 {"kind", json::Value::string(hold->kind)},
                 {"held_until", json::Value::signed_integer(hold->until)},
                 {"target", json::Value::string(run.machine)}});
  }

  const std::optional<std::string> origin = repository_remote_of(run.folder);
  if (!origin) return launch_summary_json(run.agent, "not_on_target", std::nullopt);

  Result<std::string> launch_id = new_uuid_v4();
  if (!launch_id.ok()) return launch_id.error();
  RemoteDispatchRequest request;
  request.dispatch_id = run.dispatch_id;
  request.launch_id = *launch_id;
  request.remote = *origin;
  request.workflow_id = run.workflow_id;
  request.handoff_id = run.handoff_id;
  request.request_id = run.request;
  request.timeout_seconds = uint64_t{run.timeout_minutes} * 60;
  request.request = checkpoint_body(run.workflow);
  request.codex = run.codex;
  request.permissions_all = run.permissions_all;
  request.queue_on_busy = run.queue_on_busy;
  request.ip_gate = run.public_repository && run.public_repository(*origin);
  const RemoteTool tool = locate_machine_tool(run.program, run.remote_data_dir);
  LW_ASSIGN_OR_RETURN(const json::Value answer, dispatch_to_machine(run.machine, tool, request, ssh));

  const std::string* state = json::text_of(answer, "state");
  const bool queued = state != nullptr && *state == "queued";
  if (state == nullptr || (!queued && *state != "started")) {
    const std::string* said = json::text_of(answer, "reason");
    const std::string reason =
        said != nullptr && (*said == "target_busy" || *said == "not_on_target") ? *said : "target_unreachable";
    const std::string* detail = json::text_of(answer, "detail");
    json::Value out = launch_summary_json(run.agent, reason, detail ? std::optional(*detail) : std::nullopt);
    const std::string* why = json::text_of(answer, "why");
    if (why != nullptr && *why == "no_ready_account") {
      // The hold runs from the refusal: the exchange before it may have taken minutes.
      (void)remote_refusal_check(data_dir, run.machine, run.request, run.folder,
                                 detail ? std::optional(*detail) : std::nullopt,
                                 std::max<int64_t>(clock.unix_now_secs(), 0));
      log_event("dispatch_refused", {{"reason", "no_ready_account"}});
      return with(std::move(out), {{"why", json::Value::string(*why)}, {"target", json::Value::string(run.machine)}});
    }
    if (why != nullptr && *why == "ip_gate_missing") {
      log_event("dispatch_refused", {{"reason", "ip_gate_missing"}});
      return with(std::move(out), {{"why", json::Value::string(*why)}, {"target", json::Value::string(run.machine)}});
    }
    return out;
  }

  const fs::path home = data_dir / "remote-dispatch" / *launch_id;
  LW_RETURN_IF_ERROR(ensure_private_dir((data_dir / "remote-dispatch").string()));
  LW_RETURN_IF_ERROR(ensure_private_dir(home.string()));
  const json::Value dispatch = json::Value::object({
      {"data_dir", text_or_null(run.remote_data_dir)},
      {"permissions", json::Value::string(run.permissions_all ? "all" : "ask")},
      {"program", text_or_null(run.program)},
      {"queued", json::Value::boolean(queued)},
      {"repository", member_or_null(answer, "repository")},
      {"target", json::Value::string(run.machine)},
      {"timeout_minutes", json::Value::unsigned_integer(run.timeout_minutes)},
      {"worktree", member_or_null(answer, "worktree")},
  });
  json::Value record = json::Value::object({
      {"account_id", json::Value()},
      {"continues", json::Value::string(run.workflow_id)},
      {"dispatch", dispatch},
      {"in_place", json::Value::boolean(false)},
      {"launched_at", json::Value::signed_integer(std::max<int64_t>(clock.unix_now_secs(), 0))},
      {"mode", json::Value::string("isolated")},
      {"pool", json::Value()},
      {"provider", json::Value::string(run.codex ? "codex" : "claude")},
      {"working_directory", json::Value::string(run.folder)},
  });
  const json::Value board = json::Value::object({{"id", text_or_null(run.dispatch_id)},
                                                 {"project", text_or_null(run.project)},
                                                 {"request", json::Value::string(run.request)},
                                                 {"thread", text_or_null(run.thread)},
                                                 {"workflow", json::Value::string(run.workflow_id)}});
  LW_RETURN_IF_ERROR(write_launch_session_record(data_dir, home, std::move(record), *launch_id, board, scope, clock));
  log_event("dispatch", {{"agent", agent_family_name(run.agent)},
                         {"where", "remote"},
                         {"state", queued ? "queued" : "started"}});
  json::Value::Members started{{"account_id", json::Value()},
                               {"agent", json::Value::string(run.agent)},
                               {"launch_id", json::Value::string(*launch_id)},
                               {"state", json::Value::string(queued ? "queued" : "started")},
                               {"target", json::Value::string(run.machine)}};
  if (queued) started.push_back({"position", member_or_null(answer, "position")});
  return sorted(std::move(started));
}

}  // namespace lanternwick
