#include "runtime/executor/continue_arm.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "async/blocking.h"
#include "base/utf8.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/kimi_accounts.h"
#include "core/agents/brindlepost_tool.h"
#include "core/agents/brindlepost_workflows.h"
#include "core/agents/workflow_handoff.h"
#include "core/limits/fallback_routes.h"
#include "core/programs/login_path.h"
#include "core/sessions/terminal_opener.h"
#include "runtime/executor/dispatch_arm.h"
#include "runtime/executor/sign_in_arms.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/continue_checks.h"
#include "runtime/handlers/kimi_launch.h"
#include "runtime/handlers/launch_handlers.h"
#include "runtime/handlers/login_handlers.h"
#include "runtime/handlers/spend_gate.h"
#include "runtime/operations/reply_records.h"
#include "runtime/sessions/catalog_launch.h"
#include "runtime/sessions/launch_entries.h"
#include "runtime/sessions/launch_scope.h"
#include "runtime/sessions/workflow_continuation.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kVaultRead{60};

constexpr char kHermesMessage[] =
    "Terminal launch requested; the Hermes session accepts the handoff itself. Provider response is not yet verified.";
constexpr char kOpenCodeMessage[] =
    "Terminal launch requested; the OpenCode session accepts the handoff itself. Provider response is not yet "
    "verified.";
constexpr char kKimiMessage[] =
    "Terminal launch requested; the Kimi Code session accepts the handoff itself. Provider response is not yet "
    "verified.";
constexpr char kAccountMessage[] =
    "Terminal launch requested; the session accepts the handoff itself. Provider response is not yet verified.";

// How the target spends: Hermes and OpenCode on the OpenRouter key, an API-key account on its
// key; none otherwise.
std::optional<PaidKind> route_kind(const Snapshot& snapshot, const std::string& target) {
  if (target == "opencode" || target == "hermes") return PaidKind::agent;
  for (const Account& a : snapshot.accounts) {
    if (a.id == target) return a.kind == AccountKind::api_key ? std::optional<PaidKind>(PaidKind::key) : std::nullopt;
  }
  return std::nullopt;
}

// The folder a session in its own home works in: outside the data folder, which must exist.
Status check_managed_home(const fs::path& data_dir, const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) return Error{catalog_launch_message::kManagedHome};
  Result<fs::path> resolved = resolve_working_folder(data_dir, utf8_lossy(folder.native()));
  if (!resolved.ok()) return resolved.error();
  return Status();
}

json::Value member_or_null(const json::Value& value, std::string_view key) {
  const json::Value* found = value.is_object() ? value.find(key) : nullptr;
  return found != nullptr ? *found : json::Value();
}

// What every path has in hand once the vault made its offer.
struct Offered {
  WorkflowHandoffCheck check;
  McpServerCommand server;
  WorkflowHandoff handoff;
};

Error launch_failed(const WorkflowHandoff& handoff, const Error& failure) {
  return Error{"Offered " + handoff.handoff_id + " until " + handoff.offered_until +
               ", but the session did not start: " + failure.message + " Nothing was retried; the offer lapses on "
               "its own."};
}

// The script a launch reported, as its bytes stand.
std::optional<fs::path> script_of(const json::Value& launched) {
  const json::Value* found = launched.is_object() ? launched.find("script") : nullptr;
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return fs::path(found->as_string());
}

// The answer names the script only of a launch in place, and fails as the launch does when the
// script's path is no text.
Result<json::Value::Members> answer(std::string_view message, const op::Continue& request, const Offered& offered,
                                    const std::string& account, const std::optional<fs::path>& script) {
  json::Value written;
  if (request.in_place) {
    Result<json::Value> path = path_or_null(script);
    if (!path.ok()) return launch_failed(offered.handoff, path.error());
    written = std::move(*path);
  }
  return json::Value::Members{{"account", json::Value::string(account)},
                              {"handoff", json::Value::string(offered.handoff.handoff_id)},
                              {"message", json::Value::string(std::string(message))},
                              {"offeredUntil", json::Value::string(offered.handoff.offered_until)},
                              {"script", std::move(written)},
                              {"workflow", json::Value::string(request.workflow_id)}};
}

// Hermes and OpenCode answer what their launch reported of the model and the key.
json::Value with_model(json::Value::Members reply, const json::Value& launched) {
  reply.push_back({"keySlot", member_or_null(launched, "key_slot")});
  reply.push_back({"model", member_or_null(launched, "model")});
  reply.push_back({"modelFrom", member_or_null(launched, "model_from")});
  return sorted_object(std::move(reply));
}

class ContinueRun {
 public:
  ContinueRun(std::shared_ptr<AccountStore> store, fs::path data_dir, std::shared_ptr<RuntimeState> runtime,
              ExternalSignInServices native, op::Continue request, TaskContext context)
      : store_(std::move(store)),
        data_dir_(std::move(data_dir)),
        runtime_(std::move(runtime)),
        native_(std::move(native)),
        request_(std::move(request)),
        context_(std::move(context)) {}

  Task<Result<json::Value>> run() {
    if (!runtime_) co_return Error{kNeedsRunningService};
    std::string target = request_.id;
    if (target.empty()) {
      const int64_t now = store_->clock().unix_now_secs();
      Result<std::string> chosen = run_blocking(context_, [&] {
        return choose_continue_target(data_dir_, *runtime_, request_.workflow_id, request_.working_directory, now);
      });
      if (!chosen.ok()) co_return chosen.error();
      target = *chosen;
    }
    Result<fs::path> folder = run_blocking(context_, [&] {
      return continue_with_agent(*store_, data_dir_, request_.workflow_id, target, request_.working_directory);
    });
    if (!folder.ok()) co_return folder.error();
    folder_ = *folder;
    const std::string folder_text = utf8_lossy(folder_.native());
    Status route = run_blocking(context_, [&] { return continue_route_check(*store_, target, folder_text); });
    if (!route.ok()) co_return route.error();
    Result<Snapshot> snapshot = run_blocking(context_, [&] { return snapshot_copy(*store_); });
    if (!snapshot.ok()) co_return snapshot.error();
    if (const std::optional<PaidKind> paid = route_kind(*snapshot, target)) {
      std::optional<std::string> refusal =
          co_await spend_gate_timer(store_, data_dir_, folder_text, request_.workflow_id, *paid, context_);
      if (refusal) co_return Error{*refusal};
    }
    Result<std::string> vault = run_blocking(context_, [&] { return locate_brindlepost_binary(); });
    if (!vault.ok()) co_return vault.error();
    vault_ = *vault;
    const bool kimi = target != "hermes" && target != "opencode" &&
                      run_blocking(context_, [&] { return find_kimi_account(*store_, target).ok(); });
    const bool own_session = kimi || target == "hermes" || target == "opencode";
    if (own_session && request_.mode == "managed") co_return Error{continue_arm_message::kOwnSessions};
    if (target == "hermes") co_return co_await hermes();
    if (target == "opencode") co_return opencode();
    if (kimi) co_return kimi_code(target);
    co_return co_await account(*snapshot, target);
  }

 private:
  Result<json::Value> read_workflow() {
    return run_blocking(context_, [&] { return show_workflow(vault_, request_.workflow_id, kVaultRead); });
  }

  // The vault's MCP server command, then the offer.
  Result<Offered> offer(WorkflowHandoffCheck check, const std::string& target) {
    return run_blocking(context_, [&]() -> Result<Offered> {
      LW_ASSIGN_OR_RETURN(McpServerCommand server, brindlepost_mcp_command(vault_));
      LW_ASSIGN_OR_RETURN(WorkflowHandoff handoff, hand_off_workflow(vault_, check, target, kVaultRead));
      return Offered{std::move(check), std::move(server), std::move(handoff)};
    });
  }

  // The in-place runner opens nothing; otherwise the script goes to a terminal window.
  TerminalStep terminal() const {
    if (request_.in_place) return [](const fs::path&) { return Status(); };
    return [](const fs::path& script) { return open_terminal(script); };
  }

  ContinuationTarget continuation(const Offered& offered) const {
    ContinuationTarget target;
    target.data_dir = data_dir_;
    target.store = store_.get();
    target.working_folder = utf8_lossy(folder_.native());
    target.request.hand_over = HandOver{request_.workflow_id, offered.handoff.handoff_id, offered.check.from_provider};
    target.request.mcp_program = offered.server.program;
    target.request.mcp_args = offered.server.args;
    target.terminal = terminal();
    target.scope = launch_scope_of(context_);
    target.login_path = capture_login_path;
    return target;
  }

  // The pre-checks for an agent that continues in its own session.
  Result<WorkflowHandoffCheck> agent_checks(std::string_view provider, const std::string& target) {
    Result<json::Value> record = read_workflow();
    if (!record.ok()) return record.error();
    return check_workflow_handoff(*record, request_.workflow_id, provider, target, true, folder_);
  }

  Task<Result<json::Value>> hermes() {
    Result<WorkflowHandoffCheck> check = run_blocking(context_, [&] { return agent_checks("hermes", "hermes"); });
    if (!check.ok()) co_return check.error();
    // Hermes itself and the OpenRouter key first: Hermes is asked for its model only once both
    // are there.
    Status present = run_blocking(context_, [&]() -> Status {
      if (std::optional<std::string> missing = hermes_missing(*store_)) return Error{*missing};
      return Status();
    });
    if (!present.ok()) co_return present.error();
    const std::optional<std::string> model = co_await spawn_blocking([] { return hermes_openrouter_model(); });
    Status ready = run_blocking(context_, [&]() -> Status {
      LW_RETURN_IF_ERROR(check_hermes_continuation(*store_, model));
      return check_managed_home(data_dir_, folder_);
    });
    if (!ready.ok()) co_return ready.error();
    Result<Offered> offered = offer(std::move(*check), "hermes");
    if (!offered.ok()) co_return offered.error();
    Result<json::Value> launched =
        run_blocking(context_, [&] { return launch_hermes_on_openrouter(continuation(*offered), model); });
    if (!launched.ok()) co_return launch_failed(offered->handoff, launched.error());
    Result<json::Value::Members> reply = answer(kHermesMessage, request_, *offered, "hermes", script_of(*launched));
    if (!reply.ok()) co_return reply.error();
    co_return with_model(std::move(*reply), *launched);
  }

  Result<json::Value> opencode() {
    Result<WorkflowHandoffCheck> check = run_blocking(context_, [&] { return agent_checks("opencode", "opencode"); });
    if (!check.ok()) return check.error();
    Status ready = run_blocking(context_, [&]() -> Status {
      if (std::optional<std::string> missing = opencode_missing(*store_)) return Error{*missing};
      return check_managed_home(data_dir_, folder_);
    });
    if (!ready.ok()) return ready.error();
    Result<Offered> offered = offer(std::move(*check), "opencode");
    if (!offered.ok()) return offered.error();
    Result<json::Value> launched = run_blocking(context_, [&] { return continue_with_opencode(continuation(*offered)); });
    if (!launched.ok()) return launch_failed(offered->handoff, launched.error());
    Result<json::Value::Members> reply = answer(kOpenCodeMessage, request_, *offered, "opencode", script_of(*launched));
    if (!reply.ok()) return reply.error();
    return with_model(std::move(*reply), *launched);
  }

  Result<json::Value> kimi_code(const std::string& id) {
    Result<WorkflowHandoffCheck> check = run_blocking(context_, [&] { return agent_checks("kimi", id); });
    if (!check.ok()) return check.error();
    const KimiLaunchContext kimi{data_dir_,          store_.get(),       KimiSettings{},
                                 platform::process_env, capture_login_path, launch_scope_of(context_)};
    const std::string folder = utf8_lossy(folder_.native());
    Status ready = run_blocking(context_, [&]() -> Status {
      LW_RETURN_IF_ERROR(kimi_account_home(kimi, id, folder));
      return check_managed_home(data_dir_, folder_);
    });
    if (!ready.ok()) return ready.error();
    Result<Offered> offered = offer(std::move(*check), id);
    if (!offered.ok()) return offered.error();
    const KimiHandOver hand_over{request_.workflow_id, offered->handoff.handoff_id, offered->check.from_provider,
                                 offered->server.program, offered->server.args};
    const bool by_caller = request_.in_place && !request_.for_offer;
    Result<json::Value> launched = run_blocking(context_, [&] {
      return kimi_launch_command(kimi, id, folder, hand_over, request_.in_place, by_caller);
    });
    if (!launched.ok()) return launch_failed(offered->handoff, launched.error());
    Result<json::Value::Members> reply = answer(kKimiMessage, request_, *offered, id, script_of(*launched));
    if (!reply.ok()) return reply.error();
    return sorted_object(std::move(*reply));
  }

  // The account is found in the copy that chose the route; the launch check reads the store as it
  // stands.
  Task<Result<json::Value>> account(const Snapshot& snapshot, const std::string& id) {
    auto found = std::find_if(snapshot.accounts.begin(), snapshot.accounts.end(),
                              [&](const Account& a) { return a.id == id; });
    if (found == snapshot.accounts.end()) co_return Error{continue_arm_message::kAccountNotFound};
    const Account stored = *found;
    Result<WorkflowHandoffCheck> check = run_blocking(context_, [&]() -> Result<WorkflowHandoffCheck> {
      LW_ASSIGN_OR_RETURN(const json::Value record, read_workflow());
      return check_workflow_handoff_for(record, request_.workflow_id, stored, folder_);
    });
    if (!check.ok()) co_return check.error();
    // A renewal that fails leaves the launch check to judge the sign-in it finds.
    if (request_.mode == "isolated") co_await renew_before_isolated_launch(store_, *runtime_, native_, id, context_);
    const std::string folder = utf8_lossy(folder_.native());
    Status usable = run_blocking(context_, [&] {
      return check_account_launch_mode(data_dir_, *store_, id, request_.mode, folder);
    });
    if (!usable.ok()) co_return usable.error();
    Result<Offered> offered = offer(std::move(*check), id);
    if (!offered.ok()) co_return offered.error();
    Result<TerminalLaunch> launched = run_blocking(context_, [&]() -> Result<TerminalLaunch> {
      LW_ASSIGN_OR_RETURN(const ProxyBinding proxy, require_proxy_binding(runtime_.get()));
      LaunchTarget target{data_dir_, store_.get(), proxy, id, request_.mode, folder, launch_scope_of(context_),
                          capture_login_path};
      LaunchHandover hand_over{request_.workflow_id, offered->handoff.handoff_id, offered->server.program,
                               offered->server.args, offered->check.from_provider};
      if (request_.in_place) {
        LW_ASSIGN_OR_RETURN(TerminalLaunch in_place, launch_session(target, std::move(hand_over), !request_.for_offer));
        if (!in_place.script) return Error{continue_arm_message::kInPlaceOnly};
        return in_place;
      }
      LW_ASSIGN_OR_RETURN(const bool tools, launch_plain_named(target, std::move(hand_over)));
      return TerminalLaunch{tools, std::nullopt};
    });
    if (!launched.ok()) co_return launch_failed(offered->handoff, launched.error());
    Result<json::Value::Members> reply = answer(kAccountMessage, request_, *offered, id, launched->script);
    if (!reply.ok()) co_return reply.error();
    reply->push_back({"agent_tools", json::Value::boolean(launched->tools)});
    co_return sorted_object(std::move(*reply));
  }

  std::shared_ptr<AccountStore> store_;
  fs::path data_dir_;
  std::shared_ptr<RuntimeState> runtime_;
  ExternalSignInServices native_;
  op::Continue request_;
  TaskContext context_;
  fs::path folder_;
  std::string vault_;
};

}  // namespace

Task<Result<json::Value>> continue_arm(std::shared_ptr<AccountStore> store, fs::path data_dir,
                                       std::shared_ptr<RuntimeState> runtime, ExternalSignInServices native,
                                       op::Continue request, TaskContext context) {
  ContinueRun run(std::move(store), std::move(data_dir), std::move(runtime), std::move(native), std::move(request),
                  std::move(context));
  co_return co_await run.run();
}

}  // namespace lanternwick
