#include "app/commands/key_vault_commands.h"

#include <exception>

#include "app/commands/service_slot.h"
#include "async/blocking.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/accounts/brindlepost_records.h"
#include "core/agents/brindlepost_tool.h"
#include "core/files/data_folder.h"
#include "core/programs/program_lookup.h"
#include "runtime/service/owner_or_here.h"

namespace lanternwick {
namespace {

constexpr char kAccountHint[] =
    "The key is in the pay-per-token group, which starts off: set its daily ceiling, turn it on and add the folders "
    "it serves (lanternwick project edit). Then lanternwick agents launch claude-code or hermes --pool <its id> "
    "--model <model>.";
constexpr char kOpenrouterHint[] =
    "Agents start on it with lanternwick agents launch <agent> --openrouter, inside its ceiling.";

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.is_object() ? object.find(key) : nullptr;
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// The request as the page gives it; the plan checks every value.
Result<op::AddRequest> add_request(const CommandArgs& args) {
  op::AddRequest request;
  LW_ASSIGN_OR_RETURN(request.slot, args.text("slot"));
  LW_ASSIGN_OR_RETURN(request.to, args.optional_text("to"));
  LW_ASSIGN_OR_RETURN(request.as, args.optional_text("name"));
  LW_ASSIGN_OR_RETURN(request.pool, args.optional_text("pool"));
  LW_ASSIGN_OR_RETURN(request.model, args.optional_text("model"));
  LW_ASSIGN_OR_RETURN(std::optional<bool> replace, args.optional_flag("replace"));
  request.replace = replace.value_or(false);
  return request;
}

std::vector<std::string> step_args(const json::Value& step) {
  std::vector<std::string> args;
  const json::Value* listed = step.is_object() ? step.find("args") : nullptr;
  if (listed == nullptr || !listed->is_array()) return args;
  for (const json::Value& arg : listed->items()) {
    if (arg.is_string()) args.push_back(arg.as_string());
  }
  return args;
}

// The place a successful step saved the key in, when its answer and step name one.
std::optional<op::Target> saved_target(const json::Value& step, const json::Value& answer) {
  const std::string* target = text_member(step, "target");
  if (target == nullptr) return std::nullopt;
  if (*target == "account") {
    const std::string* id = text_member(answer, "id");
    if (id == nullptr) return std::nullopt;
    return op::Target{op::AccountTarget{*id}};
  }
  if (*target == "anthropic") {
    const std::string* name = text_member(step, "name");
    if (name == nullptr) return std::nullopt;
    return op::Target{op::AnthropicTarget{*name}};
  }
  if (*target == "openrouter") {
    const std::string* pool = text_member(step, "pool");
    return op::Target{op::OpenrouterTarget{pool ? std::optional<std::string>(*pool) : std::nullopt}};
  }
  return std::nullopt;
}

// `tool`: the tool's first words for this data folder (`tool_words_for_folder`). The named key's
// sentence names the bare tool, which a shell finds only on PATH and which reaches only the
// default data folder; the launch follows it on a line of its own as this tool runs it, starting
// Hermes in the folder the person pastes it in, so that the line runs when pasted.
json::Value hints(const std::vector<op::Target>& targets, const json::Value& kind, const std::string& tool) {
  json::Value::Items next;
  if (std::any_of(targets.begin(), targets.end(),
                  [](const op::Target& t) { return std::holds_alternative<op::AccountTarget>(t.kind); })) {
    next.push_back(json::Value::string(kAccountHint));
  }
  for (const op::Target& target : targets) {
    if (const auto* named = std::get_if<op::AnthropicTarget>(&target.kind)) {
      next.push_back(json::Value::string("Hermes starts on it with lanternwick agents launch hermes --anthropic " +
                                         named->name + "; no ceiling counts that launch.\n" + tool +
                                         " agents launch hermes --anthropic " +
                                         shell_quote(named->name, ShellQuote::when_needed) + " --dir \"$PWD\""));
      break;
    }
  }
  if (kind.is_string() && kind.as_string() == "openrouter") next.push_back(json::Value::string(kOpenrouterHint));
  return json::Value::array(std::move(next));
}

// Runs one step on the blocking pool; a job that ends abnormally gives none.
Task<std::optional<Result<json::Value>>> run_step(SecretRun run) {
  try {
    auto job = [run = std::move(run)] { return run_brindlepost_secret(run); };
    co_return co_await spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

Task<CommandAnswer> brindlepost_key_add(json::Value raw, AppContext app) {
  CommandArgs args("brindlepost_key_add", raw);
  Result<op::AddRequest> request = add_request(args);
  if (!request.ok()) co_return request.error();
  auto service = co_await app.slot->ensure_account_service();
  if (!service.ok()) co_return service.error();
  const std::filesystem::path data_dir = (*service)->data_dir();
  const std::optional<std::filesystem::path> cli = locate_cli_binary();
  if (!cli) co_return Error{kCliNotFound};

  // Operations go into the awaits as named values: a temporary inside a co_await expression is
  // not reliably destroyed once by this compiler.
  Operation plan_operation(op::BrindlepostKeyPlan{std::move(*request)});
  Result<json::Value> plan = co_await perform_operation(std::move(plan_operation), data_dir);
  if (!plan.ok()) co_return plan.error();
  const std::string* engine = text_member(*plan, "engine");
  const std::string* python = text_member(*plan, "python");
  if (engine == nullptr || python == nullptr) co_return Error{kBrindlepostNotSaved};
  const std::string* slot_text = text_member(*plan, "slot");
  Result<VaultKeyName> slot = check_brindlepost_key_name(slot_text ? *slot_text : std::string());
  if (!slot.ok()) co_return slot.error();
  const json::Value* kind_member = plan->find("kind");
  const json::Value kind = kind_member ? *kind_member : json::Value();

  std::vector<op::Target> targets;
  json::Value::Items saved;
  std::optional<std::string> failed;
  const json::Value* steps = plan->find("steps");
  for (const json::Value& step : steps != nullptr && steps->is_array() ? steps->items() : json::Value::Items{}) {
    SecretRun run{{*engine, *python}, *slot, cli->string(), data_dir.string(), step_args(step)};
    std::optional<Result<json::Value>> ran = co_await run_step(std::move(run));
    if (!ran) co_return Error{kBrindlepostNotSaved};
    if (!ran->ok()) {
      failed = ran->message();
      break;
    }
    if (std::optional<op::Target> target = saved_target(step, **ran)) targets.push_back(std::move(*target));
    const json::Value* target = step.is_object() ? step.find("target") : nullptr;
    saved.push_back(json::Value::object({{"target", target ? *target : json::Value()}, {"answer", std::move(**ran)}}));
  }
  if (!targets.empty()) {
    Operation record_operation(op::BrindlepostKeyRecord{slot->slot(), targets});
    Result<json::Value> recorded = co_await perform_operation(std::move(record_operation), data_dir);
    if (!recorded.ok() && !failed) failed = kBrindlepostRecordUnsaved;
  }
  if (failed && saved.empty()) co_return Error{*failed};
  const std::string tool = tool_words_for_folder(utf8_lossy(cli->string()), data_dir);
  co_return json::Value::object({{"slot", json::Value::string(slot->slot())},
                                 {"kind", kind},
                                 {"saved", json::Value::array(std::move(saved))},
                                 {"failed", failed ? json::Value::string(*failed) : json::Value()},
                                 {"next", hints(targets, kind, tool)}});
}

constexpr CommandRow kRows[] = {
    {"brindlepost_key_add", CommandKind::task, nullptr, nullptr, nullptr, nullptr, brindlepost_key_add},
};

}  // namespace

std::span<const CommandRow> key_vault_command_rows() { return kRows; }

}  // namespace lanternwick
